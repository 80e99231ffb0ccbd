"""The task that the Windows zip registers with Task Scheduler, read from its
definition (packaging/windows/daywall-task.xml) as Task Scheduler reads it:
when its runs start, what they run and what keeps them from starting. Wine's
Task Scheduler keeps no triggers and runs no task, so the schedule is checked
here; test_windows.py registers the file with Wine's schtasks."""

import re
from xml.etree import ElementTree

import pytest

from task_xml import TASK, TASK_NS, local_name, task_text

MINUTE, HOUR, DAY = 60, 3600, 86400


def duration_seconds(text):
    """An XML duration of days, hours, minutes and seconds (PT1H, P1DT2M...)."""
    assert text is not None, "no duration"
    match = re.fullmatch(r"P(?:(\d+)D)?(?:T(?:(\d+)H)?(?:(\d+)M)?(?:(\d+)S)?)?", text)
    assert match and text not in ("P", "PT"), text
    days, hours, minutes, seconds = (int(part or 0) for part in match.groups())
    return ((days * 24 + hours) * 60 + minutes) * 60 + seconds


@pytest.fixture(scope="module")
def task():
    return ElementTree.parse(TASK).getroot()


def triggers_of(task, kind):
    found = [trigger for trigger in task.find("t:Triggers", TASK_NS) if local_name(trigger) == kind]
    for trigger in found:
        assert task_text(trigger, "t:Enabled", "true") == "true"
        assert task_text(trigger, "t:EndBoundary") is None, "the task must not stop one day"
    return found


def daily_starts(task):
    """The scheduled runs of a day: (seconds after local midnight, random
    delay in seconds) of each daily calendar trigger and of its repetitions."""
    starts = []
    for trigger in triggers_of(task, "CalendarTrigger"):
        assert [local_name(child) for child in trigger if local_name(child).startswith("Schedule")] == [
            "ScheduleByDay"]
        assert task_text(trigger, "t:ScheduleByDay/t:DaysInterval") == "1"
        # A time with no zone is the computer's local time, wherever it is.
        moment = re.fullmatch(r"\d{4}-\d{2}-\d{2}T(\d{2}):(\d{2}):(\d{2})", task_text(trigger, "t:StartBoundary"))
        assert moment, task_text(trigger, "t:StartBoundary")
        hours, minutes, seconds = map(int, moment.groups())
        start = hours * HOUR + minutes * MINUTE + seconds
        delay = duration_seconds(task_text(trigger, "t:RandomDelay"))
        # Microsoft documents StartWhenAvailable (a missed start runs as soon
        # as it can) for time-based triggers that have an end boundary or
        # repeat indefinitely; an end boundary would stop the task one day.
        repetition = trigger.find("t:Repetition", TASK_NS)
        assert repetition is not None, "a calendar trigger without a repetition has no documented catch-up"
        assert task_text(repetition, "t:Duration") is None, "the repetition must go on without end"
        interval = duration_seconds(task_text(repetition, "t:Interval"))
        # The same times every day, one day's repetitions meeting the next day's start.
        assert DAY % interval == 0, interval
        starts += [((start + k * interval) % DAY, delay) for k in range(DAY // interval)]
    return sorted(starts)


def test_the_task_runs_at_log_on_without_a_random_delay(task):
    # The day's image is on screen within about two minutes of log-on: a
    # moment for the desktop, then the run, which takes seconds. Log-ons are
    # spread across users by themselves.
    [logon] = triggers_of(task, "LogonTrigger")
    assert duration_seconds(task_text(logon, "t:Delay")) <= 90
    assert task_text(logon, "t:RandomDelay") is None


def test_the_task_brings_a_new_image_within_three_and_a_half_hours_for_8_requests_a_day(task):
    starts = daily_starts(task)
    # Every 3 hours at the same local times, each put off by up to 30
    # minutes: the page requests of all users, who share these times, are
    # spread over half an hour.
    assert [start for start, _ in starts] == [hour * HOUR for hour in range(0, 24, 3)]
    assert {delay for _, delay in starts} == {30 * MINUTE}
    # The portal publishes at a moment of its own: for each minute of the day,
    # the latest a scheduled run can start after it (while the user is logged
    # on; a run missed while the computer was off or slept starts when it can).
    latest = max(min((start - published) % DAY + delay for start, delay in starts)
                 for published in range(0, DAY, MINUTE))
    assert latest <= 3.5 * HOUR
    settings = task.find("t:Settings", TASK_NS)
    assert task_text(settings, "t:StartWhenAvailable") == "true"


def test_the_task_runs_again_when_a_network_connects_and_retries_are_bounded(task):
    # A log-on or a resume before the network: the run fails (or, with no
    # network at all, does not start), and the network's coming up starts it
    # again, after a moment for the name service.
    [connected] = triggers_of(task, "EventTrigger")
    assert duration_seconds(task_text(connected, "t:Delay")) <= 60
    query = ElementTree.fromstring(task_text(connected, "t:Subscription"))
    [select] = query.findall("Query/Select")
    assert select.get("Path") == "Microsoft-Windows-NetworkProfile/Operational"
    assert re.fullmatch(r"\*\[System\[Provider\[@Name='Microsoft-Windows-NetworkProfile'\] and EventID=10000\]\]",
                        select.text), select.text
    settings = task.find("t:Settings", TASK_NS)
    # Task Scheduler may or may not count exit status 1 as a failure to
    # restart; where it does, a few tries minutes apart, never a loop.
    restart = settings.find("t:RestartOnFailure", TASK_NS)
    if restart is not None:
        assert 1 <= int(task_text(restart, "t:Count")) <= 3
        assert duration_seconds(task_text(restart, "t:Interval")) >= 5 * MINUTE
    # Triggers that come together start one run; a run held by a silent
    # server is ended, so that it does not keep every later run away.
    assert task_text(settings, "t:MultipleInstancesPolicy") == "IgnoreNew"
    assert 0 < duration_seconds(task_text(settings, "t:ExecutionTimeLimit")) <= HOUR
    assert task_text(settings, "t:RunOnlyIfNetworkAvailable") == "true"
    assert task_text(settings, "t:Enabled", "true") == "true"


# Settings whose default (Task Scheduler schema 1.2) would keep runs from
# starting or end them: (the element under Settings, the value that lets the
# runs go, Task Scheduler's default where the element is left out).
RUNS_GO = [
    ("DisallowStartIfOnBatteries", "false", "true"),
    ("StopIfGoingOnBatteries", "false", "true"),
    ("AllowStartOnDemand", "true", "true"),
    ("Enabled", "true", "true"),
    ("RunOnlyIfIdle", "false", "false"),
    ("IdleSettings/StopOnIdleEnd", "false", "true"),
    ("DisallowStartOnRemoteAppSession", "false", "false"),
]


@pytest.mark.parametrize("setting, needed, default", RUNS_GO, ids=[row[0] for row in RUNS_GO])
def test_no_setting_keeps_the_runs_from_starting(task, setting, needed, default):
    # A laptop on battery, a run started on demand (install.cmd, refresh.cmd),
    # a user at the keyboard, a remote session: each run starts and goes on.
    settings = task.find("t:Settings", TASK_NS)
    path = "/".join(f"t:{part}" for part in setting.split("/"))
    assert task_text(settings, path, default) == needed


def test_the_task_runs_daywall_in_its_folder_in_the_users_session(task):
    # In the user's own session, where the desktop is; daywall.exe where
    # install.cmd puts it, started in that folder, without arguments.
    assert task_text(task, "t:Principals/t:Principal/t:LogonType") == "InteractiveToken"
    actions = task.find("t:Actions", TASK_NS)
    assert [local_name(action) for action in actions] == ["Exec"]
    assert task_text(actions, "t:Exec/t:Command") == r"%LOCALAPPDATA%\daywall\daywall.exe"
    assert task_text(actions, "t:Exec/t:WorkingDirectory") == r"%LOCALAPPDATA%\daywall"
    assert task_text(actions, "t:Exec/t:Arguments") is None
