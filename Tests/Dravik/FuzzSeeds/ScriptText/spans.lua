x = [[a
if b
c]] --[[ y
]] print("s") 0x1F 1.5e-3
