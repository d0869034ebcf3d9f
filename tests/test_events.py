import gc

import pytest

from ruko.db import events
from ruko.db.events import Events, add_global_handler, handle_event, register_handler, remove_global_handler


class Recorder:
    def __init__(self):
        self.calls = []

    def __call__(self, *args):
        self.calls.append(args)

    def method(self, *args):
        self.calls.append(args)


@pytest.fixture
def global_handler():
    added = []

    def add(handler):
        add_global_handler(handler)
        added.append(handler)
        return handler

    yield add
    for handler in added:
        remove_global_handler(handler)


def test_events_enumeration():
    import enum

    assert issubclass(Events, enum.Enum) and not issubclass(Events, str)
    assert [m.name for m in Events][:3] == ["PROJECT_CREATED", "PROJECT_UPDATED", "PROJECT_KPIS_UPDATED"]
    assert Events.DB_RECORD_CREATED.value == "db-record-created"
    assert Events._TEST2.value == "test-event-2"
    assert len(Events) == 13
    assert events.__all__ == ["handle_event", "register_handler", "Events", "add_global_handler",
                              "remove_global_handler"]


def test_handler_gets_positional_arguments_of_its_event_only():
    handler = Recorder()
    register_handler(Events._TEST, handler)
    register_handler(Events._TEST, handler)  # set semantics
    handle_event(Events._TEST, 1, 2, 3)
    handle_event(Events._TEST2, 4)
    assert handler.calls == [(1, 2, 3)]


def test_global_handlers_get_the_event_first_and_run_after_event_handlers(global_handler):
    order = []
    local = lambda *a: order.append(("local", a))  # noqa: E731
    register_handler(Events._TEST, local)
    global_handler(lambda *a: order.append(("global", a)))
    handle_event(Events._TEST, 1, 3)
    assert order == [("local", (1, 3)), ("global", (Events._TEST, 1, 3))]


def test_remove_global_handler(global_handler):
    first, second = Recorder(), Recorder()
    global_handler(first)
    global_handler(second)
    add_global_handler(second)  # set semantics
    handle_event(Events._TEST)
    assert remove_global_handler(first) is True
    handle_event(Events._TEST2)
    assert len(first.calls) == 1 and len(second.calls) == 2
    assert remove_global_handler(first) is False
    with pytest.raises(TypeError):
        remove_global_handler([])


def test_collected_handlers_are_not_called():
    handler = Recorder()
    calls = handler.calls
    register_handler(Events._TEST2, handler)
    del handler
    gc.collect()
    handle_event(Events._TEST2, "x")
    assert calls == []


def test_bound_method_handler_lives_as_long_as_its_instance():
    owner = Recorder()
    register_handler(Events._TEST, owner.method)
    gc.collect()
    handle_event(Events._TEST, "kept")
    assert owner.calls == [("kept",)]
    calls = owner.calls
    del owner
    gc.collect()
    handle_event(Events._TEST, "gone")
    assert calls == [("kept",)]


def test_handler_exception_reaches_the_firer_and_skips_global_handlers(global_handler):
    seen = global_handler(Recorder())

    def failing(*args):
        raise RuntimeError("boom")

    register_handler(Events._TEST2, failing)
    with pytest.raises(RuntimeError, match="boom"):
        handle_event(Events._TEST2)
    assert seen.calls == []
    del failing
    gc.collect()
    handle_event(Events._TEST2)
    assert seen.calls == [(Events._TEST2,)]


def test_bad_arguments():
    with pytest.raises(TypeError):
        handle_event(Events._TEST, key=1)
    with pytest.raises(TypeError):
        register_handler(Events._TEST, 5)  # cannot be weakly referenced


def test_text_event_reaches_only_global_handlers(global_handler):
    local, seen = Recorder(), global_handler(Recorder())
    register_handler(Events._TEST, local)
    handle_event("test-event", 1)
    assert local.calls == [] and seen.calls == [("test-event", 1)]
