-- wrk script of bench/soap_load.sh: posts ExecuteEvent envelopes of 600
-- bytes. SOAP_SESSIONS holds the session ids (comma separated); thread i of
-- SOAP_THREADS takes every SOAP_THREADS-th id and uses its ids in turn, so
-- that with as many sessions as connections each connection has a session.
local template = '<?xml version="1.0" encoding="utf-8"?>' ..
  '<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/" ' ..
  'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns:xsd="http://www.w3.org/2001/XMLSchema">' ..
  '<soap:Body><ns1:ExecuteEvent xmlns:ns1="urn:SOAPServer_Intf-IIeQor3Service">' ..
  '<ServerUserID xsi:type="xsd:string">%s</ServerUserID>' ..
  '<SenderClass xsi:type="xsd:string">TButton</SenderClass>' ..
  '<SenderName xsi:type="xsd:string">btnOk</SenderName>' ..
  '<SenderType xsi:type="xsd:string">Button</SenderType>' ..
  '<EventName xsi:type="xsd:string">Bench_Noop</EventName>' ..
  '<EventValues xsi:type="xsd:string">{&#13;&#10;;&#13;&#10;TEXT&#13;&#10;%s&#13;&#10;;&#13;&#10;}</EventValues>' ..
  '</ns1:ExecuteEvent></soap:Body></soap:Envelope>'

local counter = 0
function setup(thread)
  counter = counter + 1
  thread:set("index", counter)
end

local requests = {}
local n = 0
function init(args)
  local threads = tonumber(os.getenv("SOAP_THREADS") or "1")
  local ids = {}
  for id in string.gmatch(os.getenv("SOAP_SESSIONS") or "", "[^,]+") do ids[#ids + 1] = id end
  local headers = { ["Content-Type"] = "text/xml; charset=utf-8", ["SOAPAction"] = '""' }
  for k = 1, #ids do
    if (k - 1) % threads == index - 1 then
      local body = string.format(template, ids[k], "")
      body = string.format(template, ids[k], string.rep("x", 600 - #body))
      requests[#requests + 1] = wrk.format("POST", "/soap/IIeQor3Service", headers, body)
    end
  end
  if #requests == 0 then
    local body = string.format(template, "", "")
    body = string.format(template, "", string.rep("x", 600 - #body))
    requests[1] = wrk.format("POST", "/soap/IIeQor3Service", headers, body)
  end
end

function request()
  n = n + 1
  return requests[(n % #requests) + 1]
end
