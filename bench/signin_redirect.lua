-- The sign-in start: a POST without a body, as a browser's form sends it.
wrk.method = "POST"
