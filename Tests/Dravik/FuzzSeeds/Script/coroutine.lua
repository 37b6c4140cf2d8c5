local co = coroutine.wrap(function(a) while true do a = coroutine.yield(a + 1) end end)
function K3_Telemetry_Push_Sample(t, v) co(v) end
function K3_Telemetry_Get_Report() return load("return 1 + 2")() end
