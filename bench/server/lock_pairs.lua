-- wrk script: each connection alternately locks and unlocks its own id.
-- Run with as many threads as connections, so that a thread sees one connection.
-- STYLE=mossgate sends JSON lock documents; STYLE=dav sends WebDAV locks.
local style = os.getenv("STYLE") or "mossgate"
local counter = 0
local id, token
local locked = false

local davBody = '<?xml version="1.0" encoding="utf-8"?><D:lockinfo xmlns:D="DAV:">' ..
  '<D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>'

function setup(thread)
  counter = counter + 1
  thread:set("tid", counter)
end

function init()
  id = "/pair" .. tostring(tid)
end

function request()
  if style == "dav" then
    if locked and token then
      return wrk.format("UNLOCK", id, { ["Lock-Token"] = token }, nil)
    end
    return wrk.format("LOCK", id, { ["Content-Type"] = "application/xml" }, davBody)
  end
  if locked then
    return wrk.format("UNLOCK", id, nil, '{"ID":"bench"}')
  end
  return wrk.format("LOCK", id, nil, '{"ID":"bench","Who":"wrk"}')
end

function response(status, headers, body)
  if not locked then
    token = headers["Lock-Token"]
    locked = status == 200 or status == 201
  else
    locked = false
  end
end
