-- <Info>Counts samples and their range</Info>
local count, min, max, ctx
function K3_Telemetry_Init(context, name, lo, hi) ctx, count, min, max = context, 0, nil, nil end
function K3_Telemetry_Push_Sample(time, value)
  count = count + 1
  if not min or value < min then min = value end
  if not max or value > max then max = value end
end
function K3_Telemetry_Get_Report()
  return string.format("Samples processed: %d<br>%s", count, K3_Telemetry_Fotmat_Time(ctx, 0))
end
