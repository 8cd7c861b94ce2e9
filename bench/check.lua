-- Counts every response by status, body length and, where given, body text, so
-- a front that answers fast but wrongly fails its cell.
--   wrk ... -s check.lua URL -- STATUS LENGTH [ANSWER [PAYLOAD FRAMING]]
-- ANSWER: the whole body expected, without its final line end ("" for any).
-- PAYLOAD: a file every request posts, FRAMING "counted" or "chunked".
-- CORVANE_PIPELINE=N in the environment: N requests sent at once on each
-- connection, the next N once all their answers came.
local threads = {}

-- Chunks of 64 KiB, the size curl sends an upload from a pipe in.
local CHUNK = 65536

function setup(thread)
  table.insert(threads, thread)
end

-- wrk builds its one request with wrk.format after init, and wrk.format always
-- adds a Content-Length, which a chunked request must not carry.
local function chunked_request(payload)
  local lines = { string.format("%s %s HTTP/1.1", wrk.method, wrk.path) }
  for name, value in pairs(wrk.headers) do
    lines[#lines + 1] = name .. ": " .. value
  end
  lines[#lines + 1] = "Transfer-Encoding: chunked"
  local parts = { table.concat(lines, "\r\n"), "\r\n\r\n" }
  for i = 1, #payload, CHUNK do
    local piece = payload:sub(i, i + CHUNK - 1)
    parts[#parts + 1] = string.format("%x\r\n", #piece)
    parts[#parts + 1] = piece
    parts[#parts + 1] = "\r\n"
  end
  parts[#parts + 1] = "0\r\n\r\n"
  return table.concat(parts)
end

function init(args)
  want_status = tonumber(args[1])
  want_length = tonumber(args[2])
  want_body = (args[3] ~= nil and args[3] ~= "") and (args[3] .. "\n") or nil
  if args[4] ~= nil then
    local file = assert(io.open(args[4], "rb"))
    local payload = file:read("*a")
    file:close()
    wrk.method = "POST"
    wrk.headers["Content-Type"] = "application/octet-stream"
    if args[5] == "chunked" then
      local request = chunked_request(payload)
      wrk.format = function() return request end
    else
      wrk.body = payload
    end
  end
  local depth = tonumber(os.getenv("CORVANE_PIPELINE") or "1") or 1
  if depth > 1 then
    -- wrk counts the requests in the string and waits for as many answers.
    local batch = string.rep(wrk.format(), depth)
    request = function() return batch end
  end
  ok, bad_status, bad_length, bad_body = 0, 0, 0, 0
end

function response(status, headers, body)
  if status ~= want_status then
    bad_status = bad_status + 1
  elseif #body ~= want_length then
    bad_length = bad_length + 1
  elseif want_body ~= nil and body ~= want_body then
    bad_body = bad_body + 1
  else
    ok = ok + 1
  end
end

function done(summary, latency, requests)
  local good, wrong_status, wrong_length, wrong_body = 0, 0, 0, 0
  for _, t in ipairs(threads) do
    good = good + t:get("ok")
    wrong_status = wrong_status + t:get("bad_status")
    wrong_length = wrong_length + t:get("bad_length")
    wrong_body = wrong_body + t:get("bad_body")
  end
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d duration_us=%d p50_us=%d p99_us=%d ok=%d bad_status=%d " ..
    "bad_length=%d bad_body=%d err_connect=%d err_read=%d err_write=%d err_status=%d " ..
    "err_timeout=%d\n",
    summary.requests, summary.duration, latency:percentile(50.0), latency:percentile(99.0),
    good, wrong_status, wrong_length, wrong_body, e.connect, e.read, e.write, e.status,
    e.timeout))
end
