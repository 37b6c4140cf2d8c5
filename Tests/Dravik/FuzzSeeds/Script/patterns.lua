local hits = 0
function K3_Telemetry_Push_Sample(t, v)
  local s = string.format('%d:%g (a(b)c) key=val', t, v)
  for k, x in s:gmatch('(%w+)=(%w+)') do hits = hits + 1 end
  local a, b, c = s:find('%((%a)%b()(%a)%)')
  s = s:gsub('%f[%d]%d+', function(d) return '<' .. d .. '>' end)
  if s:match('^<%d+>:') then hits = hits + 1 end
  local r = string.rep('ab', 3, ',') .. string.rep('', 5)
end
function K3_Telemetry_Get_Report() return hits end
