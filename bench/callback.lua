-- Sign-in callbacks of returning students. The file named by the first
-- argument holds one "code state" pair a line (the code as it appears in
-- the query); each request takes the next pair, with the state cookie that
-- the sign-in start would have set (the second argument, "qel_state_" by
-- default, and the state's first eight characters). The requests are
-- built once, so wrk spends no time per request here. Each thread starts
-- an eighth of the list after the last, so that threads do not sign in the
-- same student at the same moment.
local requests = {}
local next = 0
local threads = 0

function setup(thread)
   thread:set("id", threads)
   threads = threads + 1
end

function init(args)
   local prefix = args[2] or "qel_state_"
   for line in io.lines(args[1]) do
      local code, state = line:match("^(%S+)%s+(%S+)$")
      if code then
         requests[#requests + 1] = wrk.format("GET", "/api/auth/google/callback?state=" .. state .. "&code=" .. code ..
            "&scope=email", { ["Cookie"] = prefix .. state:sub(1, 8) .. "=" .. state })
      end
   end
   assert(#requests > 0, "no code and state pairs in " .. args[1])
   next = math.floor(id * #requests / 8) % #requests
end

function request()
   next = next % #requests + 1
   return requests[next]
end
