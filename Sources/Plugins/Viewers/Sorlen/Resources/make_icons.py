#!/usr/bin/env python3
# Draws the trace viewer's 16 x 16 action icons that have no other source as PNG files into this folder, with the
# drawing kit of the telemetry viewer's icon script. Run it again after changing a drawing.
import importlib.util
import os

HERE = os.path.dirname(os.path.abspath(__file__))
KIT_PATH = os.path.join(HERE, '..', '..', 'Dravik', 'Resources', 'make_icons.py')
spec = importlib.util.spec_from_file_location('icon_kit', KIT_PATH)
kit = importlib.util.module_from_spec(spec)
spec.loader.exec_module(kit)
Icon, BLUE, DARK, RED = kit.Icon, kit.BLUE, kit.DARK, kit.RED
WHITE = (255, 255, 255, 255)


def ribbon(i, x0, x1, y0, y1):
    # The bookmark's ribbon with its notch, as the bookmark icon draws it.
    i.box(x0, y0, x1, y1, RED)
    middle = (x0 + x1) // 2
    for k in range(3):
        i.line(middle - k, y1 - 2 + k, middle + 1 + k, y1 - 2 + k, (0, 0, 0, 0))


icons = {}
i = Icon()
ribbon(i, 1, 6, 1, 14)
for k in range(5):
    i.line(11 + k, 3 + k, 11 + k, 13 - k, BLUE)
i.box(7, 7, 11, 9, BLUE)
icons['Next'] = i
i = Icon()
i.box(1, 3, 10, 14, WHITE)
i.frame(1, 3, 10, 14, DARK)
for y in (6, 8, 10, 12):
    i.line(3, y, 7, y, DARK)
i.line(7, 8, 14, 1, BLUE)
i.line(8, 8, 14, 2, BLUE)
i.line(10, 1, 14, 1, BLUE)
i.line(14, 1, 14, 5, BLUE)
icons['view'] = i

if __name__ == '__main__':
    for name, icon in icons.items():
        icon.save(os.path.join(HERE, name + '.png'))
