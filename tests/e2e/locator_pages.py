"""The home pages on which the image's address is to be found, or is not: one
table of each, which the Linux locator suite and the Windows suite both run,
so that the two builds are held to the same cases."""

from harness import page_with

LINE = b'<div data-ultra-definition-src="%s"></div>\n'


def lines(*values):
    return b"<html><body>\n" + b"".join(LINE % value for value in values) + b"</body></html>\n"


PAGES_WITH_AN_ADDRESS = [
    # (case, page, site-relative address, file name)
    ("worked example", page_with(b"/abcdefPicture.jpg&amp;w=1"), b"abcdefPicture.jpg", b"Picture.jpg"),
    ("first of two occurrences", lines(b"/th?id=First.jpg", b"/th?id=Second.jpg"), b"th?id=First.jpg", b"First.jpg"),
    (".jpeg and .JPG are passed over for a later line",
     lines(b"/th?id=A.jpeg", b"/th?id=B.JPG&x=1", b"/th?id=C.jpg"), b"th?id=C.jpg", b"C.jpg"),
    ("a value without .jpg runs on to a later .jpg on its line",
     b'<div data-ultra-definition-src="/abcdefX.png" data-other="Y.jpg"></div>\n',
     b'abcdefX.png" data-other="Y.jpg', b'X.png" data-other="Y.jpg'),
    ("the attribute and its .jpg on different lines",
     lines(b"/th?id=Broken\n.jpg", b"/th?id=Whole.jpg"), b"th?id=Whole.jpg", b"Whole.jpg"),
    ("an invalid UTF-8 byte inside the address", page_with(b"/th?id=Caf\xe9.jpg"), b"th?id=Caf\xe9.jpg", b"Caf\xe9.jpg"),
    ("valid multi-byte UTF-8 inside the address", page_with("/th?id=Café_☀.jpg".encode()),
     "th?id=Café_☀.jpg".encode(), "Café_☀.jpg".encode()),
    ("the shortest address that leaves a file name", page_with(b"/abc.jpg"), b"abc.jpg", b"g"),
]

PAGES_WITHOUT_AN_ADDRESS = [
    # (case, page, the status it is answered with)
    ("no attribute at all", b"<html><body>Service Unavailable</body></html>", 503),
    ("only .jpeg and .JPG", lines(b"/th?id=A.jpeg", b"/th?id=B.JPG"), 200),
    ("the attribute and .jpg on different lines only", lines(b"/th?id=Broken\n.jpg"), 200),
    ("nothing between the quote and .jpg", page_with(b".jpg"), 200),
    ("too short for a file name: 1 byte", page_with(b"/.jpg"), 200),
    ("too short for a file name: 2 bytes", page_with(b"/a.jpg"), 200),
    ("too short for a file name: 3 bytes", page_with(b"/ab.jpg"), 200),
    ("an empty page", b"", 200),
]
