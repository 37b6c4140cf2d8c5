#!/usr/bin/env python3
# Draws the viewer's 16 x 16 tool icons as PNG files into this folder. Run it again after changing a drawing.
import math
import struct
import zlib

N = 16


class Icon:
    def __init__(self):
        self.px = [[(0, 0, 0, 0)] * N for _ in range(N)]

    def dot(self, x, y, c):
        if 0 <= x < N and 0 <= y < N:
            self.px[y][x] = c

    def box(self, x0, y0, x1, y1, c):
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                self.dot(x, y, c)

    def frame(self, x0, y0, x1, y1, c):
        for x in range(x0, x1 + 1):
            self.dot(x, y0, c)
            self.dot(x, y1, c)
        for y in range(y0, y1 + 1):
            self.dot(x0, y, c)
            self.dot(x1, y, c)

    def line(self, x0, y0, x1, y1, c):
        steps = max(abs(x1 - x0), abs(y1 - y0), 1)
        for i in range(steps + 1):
            self.dot(round(x0 + (x1 - x0) * i / steps), round(y0 + (y1 - y0) * i / steps), c)

    def ring(self, cx, cy, r, c, fill=None):
        for y in range(N):
            for x in range(N):
                d = math.hypot(x - cx, y - cy)
                if fill and d < r - 0.5:
                    self.dot(x, y, fill)
                if abs(d - r) < 0.6:
                    self.dot(x, y, c)

    def outline(self, c):
        # Rims every drawn pixel with c on the transparent pixels around it.
        drawn = [(x, y) for y in range(N) for x in range(N) if self.px[y][x][3]]
        for x, y in drawn:
            for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1)):
                if 0 <= x + dx < N and 0 <= y + dy < N and not self.px[y + dy][x + dx][3]:
                    self.dot(x + dx, y + dy, c)

    def save(self, name):
        raw = b''.join(b'\x00' + b''.join(struct.pack('4B', *p) for p in row) for row in self.px)

        def chunk(kind, data):
            return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))

        png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', N, N, 8, 6, 0, 0, 0))
        png += chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b'')
        with open(name, 'wb') as f:
            f.write(png)


DARK = (60, 60, 70, 255)
BLUE = (40, 90, 190, 255)
PALE = (225, 235, 250, 255)
GREEN = (30, 150, 60, 255)
AMBER = (220, 160, 40, 255)
RED = (200, 50, 40, 255)
DEEP_GREEN = (20, 100, 40, 255)
DEEP_RED = (130, 30, 25, 255)


def window(half):
    i = Icon()
    i.box(1, 2, 14, 13, PALE)
    x0, y0, x1, y1 = {'left': (1, 2, 7, 13), 'right': (8, 2, 14, 13),
                      'top': (1, 2, 14, 7), 'bottom': (1, 8, 14, 13)}[half]
    i.box(x0, y0, x1, y1, BLUE)
    i.frame(1, 2, 14, 13, DARK)
    return i


def arrow(left):
    i = Icon()
    for k in range(6):
        x = 3 + k if left else 12 - k
        i.line(x, 8 - k, x, 7 + k, BLUE)
    i.box(8, 6, 12, 9, BLUE) if left else i.box(3, 6, 7, 9, BLUE)
    return i


def tick_box(checked):
    i = Icon()
    i.box(2, 2, 13, 13, (255, 255, 255, 255))
    i.frame(2, 2, 13, 13, DARK)
    if checked:
        i.line(4, 8, 6, 10, GREEN)
        i.line(4, 7, 6, 9, GREEN)
        i.line(6, 10, 11, 5, GREEN)
        i.line(6, 9, 11, 4, GREEN)
    return i


def sign(plus):
    i = Icon()
    i.box(2, 2, 13, 13, PALE)
    i.frame(2, 2, 13, 13, DARK)
    i.box(5, 7, 10, 8, DARK)
    if plus:
        i.box(7, 5, 8, 10, DARK)
    return i


icons = {}
i = Icon(); i.box(3, 1, 12, 14, (255, 255, 255, 255)); i.frame(3, 1, 12, 14, DARK)
for y in (4, 7, 10):
    i.line(5, y, 10, y, BLUE)
icons['script'] = i
icons['expand'] = sign(True)
icons['collapse'] = sign(False)
i = Icon(); i.line(3, 12, 12, 3, AMBER); i.line(4, 12, 12, 4, AMBER); i.line(3, 11, 11, 3, AMBER)
i.dot(2, 13, DARK); i.box(12, 2, 13, 3, RED)
icons['edit'] = i
icons['WndLeft'] = window('left')
icons['WndRight'] = window('right')
icons['WndTop'] = window('top')
icons['WndBottom'] = window('bottom')
i = Icon(); i.box(0, 4, 15, 12, PALE); i.frame(0, 4, 15, 12, DARK)
for y in (6, 8):
    for x in range(2, 14, 2):
        i.dot(x, y, DARK)
i.line(4, 10, 11, 10, DARK)
icons['keyboard'] = i
icons['arrowA'] = arrow(True)
icons['arrowB'] = arrow(False)
i = Icon(); i.ring(7.5, 7.5, 6.5, DARK, (255, 255, 255, 255)); i.line(8, 8, 8, 3, DARK); i.line(8, 8, 11, 8, RED)
icons['clock'] = i
i = Icon(); i.box(1, 3, 6, 4, AMBER); i.box(1, 5, 14, 13, AMBER); i.frame(1, 5, 14, 13, (160, 110, 20, 255))
icons['folder1'] = i
i = Icon()
for y in (3, 7, 11):
    i.box(1, y, 2, y + 1, BLUE); i.line(5, y, 14, y, DARK)
icons['history2'] = i
i = Icon(); i.box(1, 5, 10, 14, PALE); i.frame(1, 5, 10, 14, DARK)
i.line(6, 9, 13, 2, GREEN); i.line(9, 2, 13, 2, GREEN); i.line(13, 2, 13, 6, GREEN)
icons['export'] = i
i = Icon()
for k, y in enumerate((2, 6, 10)):
    i.box(2 + k * 2, y, 13, y + 2, (BLUE, GREEN, AMBER)[k])
icons['arrange'] = i
icons['checkbox'] = tick_box(True)
icons['uncheck'] = tick_box(False)
i = Icon(); i.box(6, 2, 9, 13, GREEN); i.box(2, 6, 13, 9, GREEN); i.outline(DEEP_GREEN)
icons['add'] = i
i = Icon()
for y in range(3, 13):
    for x in range(3, 13):
        if abs(x - y) <= 1 or abs(x + y - 15) <= 1:
            i.dot(x, y, RED)
i.outline(DEEP_RED)
icons['del'] = i
i = Icon(); i.box(5, 1, 10, 3, BLUE); i.frame(5, 1, 10, 3, DARK); i.line(7, 4, 7, 5, DARK)
for k in range(4):
    i.line(7 - k, 6 + k, 8 + k, 6 + k, AMBER); i.line(7 - k, 12 - k, 8 + k, 12 - k, AMBER)
i.line(4, 9, 7, 6, DARK); i.line(8, 6, 11, 9, DARK); i.line(4, 9, 7, 12, DARK); i.line(8, 12, 11, 9, DARK)
i.line(3, 9, 1, 9, DARK); i.line(1, 10, 1, 12, DARK); i.box(0, 13, 3, 15, GREEN)
i.line(12, 9, 14, 9, DARK); i.line(14, 10, 14, 12, DARK); i.box(12, 13, 15, 15, RED)
icons['algo'] = i
i = Icon()
for k in range(6):
    i.line(4 + k, 3 + k, 4 + k, 12 - k, GREEN)
i.outline(DEEP_GREEN)
icons['start'] = i

if __name__ == '__main__':
    for name, icon in icons.items():
        icon.save(name + '.png')
