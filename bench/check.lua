-- Counts every response by status and body length, so a front that answers
-- fast but wrongly fails its cell. Arguments: expected status, expected length.
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  want_status = tonumber(args[1])
  want_length = tonumber(args[2])
  ok, bad_status, bad_length = 0, 0, 0
end

function response(status, headers, body)
  if status ~= want_status then
    bad_status = bad_status + 1
  elseif #body ~= want_length then
    bad_length = bad_length + 1
  else
    ok = ok + 1
  end
end

function done(summary, latency, requests)
  local good, wrong_status, wrong_length = 0, 0, 0
  for _, t in ipairs(threads) do
    good = good + t:get("ok")
    wrong_status = wrong_status + t:get("bad_status")
    wrong_length = wrong_length + t:get("bad_length")
  end
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d duration_us=%d p50_us=%d p99_us=%d ok=%d bad_status=%d " ..
    "bad_length=%d err_connect=%d err_read=%d err_write=%d err_status=%d err_timeout=%d\n",
    summary.requests, summary.duration, latency:percentile(50.0), latency:percentile(99.0),
    good, wrong_status, wrong_length, e.connect, e.read, e.write, e.status, e.timeout))
end
