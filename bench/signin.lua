-- Whole sign-ins: the start (POST /api/auth/OAuth), whose answer sets the
-- state in a cookie and names it in the Location's query, then the
-- callback with that cookie, that state and the next code of the file named
-- by the first argument (one code first on each line; the stand-in's fast
-- mode lets them be redeemed again). A start's answer waits in its
-- thread's queue for whichever connection is free next: the cookie, not
-- the connection, carries the state. Prints the sign-ins answered 200 or
-- 201 at the end.
local codes = {}
local queue, head, tail = {}, 1, 0
local nextCode = 0
local start
local threads = {}
signins = 0

function setup(thread)
   thread:set("id", #threads)
   threads[#threads + 1] = thread
end

function init(args)
   for line in io.lines(args[1]) do
      local code = line:match("^(%S+)")
      if code then codes[#codes + 1] = code end
   end
   assert(#codes > 0, "no codes in " .. args[1])
   -- Each thread an eighth of the codes after the last, so that threads do
   -- not sign in the same student at the same moment.
   nextCode = math.floor(id * #codes / 8) % #codes
   start = wrk.format("POST", "/api/auth/OAuth")
end

function request()
   if head > tail then return start end
   local pending = queue[head]
   queue[head] = nil
   head = head + 1
   nextCode = nextCode % #codes + 1
   return wrk.format("GET", "/api/auth/google/callback?state=" .. pending.state .. "&code=" .. codes[nextCode] ..
      "&scope=email", { ["Cookie"] = pending.cookie })
end

function response(status, headers)
   if status == 200 or status == 201 then
      signins = signins + 1
      return
   end
   local location = headers["Location"] or headers["location"]
   local cookie = headers["Set-Cookie"] or headers["set-cookie"]
   local state = location and location:match("[?&]state=([^&]*)")
   if status >= 300 and status < 400 and cookie and state then
      tail = tail + 1
      queue[tail] = { cookie = cookie:match("^([^;]*)"), state = state }
   end
end

function done()
   local total = 0
   for _, thread in ipairs(threads) do total = total + thread:get("signins") end
   io.write(string.format("sign-ins: %d\n", total))
end
