"""The pages the benchmark serves: a home page like the portal's (about 150 KB
of mark-up, inline script and style, the background attribute among the first
few kilobytes), and an adversarial one that makes the search work hardest."""

import random

ATTRIBUTE = b'data-ultra-definition-src="'


def image_target(image_id):
    return f"/th?id={image_id}"


def home_page(image_id, size=150 * 1024, seed=1):
    """Mark-up of about size bytes whose background attribute names image_id.
    Made from a fixed seed, so every run serves the same bytes; it compresses
    about as well as the portal's own page."""
    rng = random.Random(seed)
    words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 10)))
             for _ in range(600)]

    def text(count):
        return " ".join(rng.choice(words) for _ in range(count))

    def token(length):
        return "".join(rng.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
                       for _ in range(length))

    head = ('<!DOCTYPE html><html lang="en" dir="ltr"><head><meta charset="utf-8"/>'
            '<meta name="viewport" content="width=device-width, initial-scale=1"/><title>Search</title>'
            '<link rel="icon" href="/sa/simg/favicon.ico"/>\n<style type="text/css">')
    parts = [head]
    for index in range(120):
        parts.append(f".c{index}_{token(4)}{{margin:{rng.randint(0, 40)}px;padding:0 {rng.randint(0, 20)}px;"
                     f"color:#{rng.randrange(0x1000000):06x};font:{rng.randint(10, 20)}px/1.{rng.randint(1, 9)} "
                     f"Segoe UI,Arial,sans-serif}}")
    parts.append("</style></head>\n<body>")
    address = (f"{image_target(image_id)}&amp;rf=LaDigue_UHD.jpg&amp;pid=hp&amp;w=3840&amp;h=2160"
               f"&amp;rs=1&amp;c=4")
    parts.append(f'<div id="hp_container"><div class="hp_top_cover" style="background-image: '
                 f'url(&quot;{image_target(image_id)}&amp;rf=LaDigue_1920x1080.jpg&quot;)"></div>'
                 f'<div class="img_cont" {ATTRIBUTE.decode()}{address}" data-priority="2"></div>\n')
    while sum(map(len, parts)) < size - 40:
        kind = rng.random()
        if kind < 0.45:
            parts.append(f'<a class="nav{rng.randint(0, 99)}" href="/search?q={"+".join(text(3).split())}'
                         f'&amp;form={token(6)}" h="ID=SERP,{rng.randint(1000, 9999)}.1">{text(4)}</a>\n')
        elif kind < 0.8:
            parts.append(f'<script type="text/javascript" nonce="{token(22)}">var _w=window,_d=document;'
                         f'_w.{token(5)}=function(n,t){{return n&&n.{token(3)}({text(3).split()[0]!r},t)}};'
                         f'/* {text(12)} */</script>\n')
        else:
            parts.append(f'<img src="data:image/gif;base64,{token(rng.randint(40, 400))}" alt="{text(2)}"/>\n')
    parts.append("</body></html>\n")
    return "".join(parts).encode()


def adversarial_page(image_id, size=64 * 1024 * 1024):
    """One line of size bytes that holds nothing but the attribute, over and
    over, with no ".jpg" after any of them; then a line with a valid address.
    Every occurrence starts a candidate that runs to the end of the long line."""
    valid = b"<div " + ATTRIBUTE + image_target(image_id).encode() + b'&amp;w=3840"></div>\n'
    return ATTRIBUTE * (size // len(ATTRIBUTE)) + b"\n" + valid
