"""The task that the Windows zip registers with Task Scheduler
(packaging/windows/daywall-task.xml) and how a test reads a task definition,
that file or one that a Task Scheduler stored."""

from pathlib import Path

TASK = Path(__file__).resolve().parents[2] / "packaging" / "windows" / "daywall-task.xml"
TASK_NS = {"t": "http://schemas.microsoft.com/windows/2004/02/mit/task"}


def task_text(element, path, default=None):
    """The text of the element at path (t: names the task namespace) under
    element, without surrounding white space; default where there is none."""
    found = element.find(path, TASK_NS)
    return default if found is None else found.text.strip()


def local_name(element):
    """The element's name without its namespace."""
    return element.tag.split("}")[1]
