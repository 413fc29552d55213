-- wrk script: POSTs of a 1 KiB state, each connection's requests spread over 64 ids.
local counter = 0
local threads = 0
local body = string.rep("p", 1024)

function setup(thread)
  threads = threads + 1
  thread:set("tid", threads)
end

function init()
  counter = tid
end

function request()
  counter = counter + 7
  return wrk.format("POST", "/p" .. tostring(counter % 64), nil, body)
end
