setmetatable(_G, {__index = function(t, k) error("no " .. k) end})
function K3_Telemetry_Push_Sample() end
