"""Ctrl-C during long calls: a signal handler's exception ends the call
within a fraction of a second, and the call leaves nothing behind."""

import textwrap

import pytest

import helpers

# The child arms a timer 0.5 s into the call (or 0.1 s into the making of
# zones); its handler raises KeyboardInterrupt, as Ctrl-C does. Each payload
# takes seconds when it is not interrupted, so a call that looks at signals
# only when it ends misses the bound by far. Timer and lateness count the child's own processor time:
# a machine busy with other work delays the child as a whole, which says
# nothing about how soon the call looks at its signals.
CHILD = textwrap.dedent("""
    import json, random, signal, struct, sys, time
    import velmor
    from helpers import varint

    case = {case!r}
    # Floats from 2^32 up under a large float_limit: their places take the
    # float's digits, the slowest way a float is written.
    if case == "pack":
        rng = random.Random(1)
        inner = [rng.random() * 1e12 for _ in range(1000)]
        data = [inner] * 60_000
        call = lambda: velmor.pack(data, 1, 0, 1e30, 0)
    elif case == "packf":
        import io
        rng = random.Random(1)
        inner = [rng.random() * 1e12 for _ in range(1000)]
        data = [inner] * 60_000
        call = lambda: velmor.packf(io.BytesIO(), data, 1, 0, 1e30, 0)
    elif case == "unpack-offsets":
        # About 170 MB of pairs under one key, each with a datetime at a
        # fixed offset: the objects are made while the stream is read.
        n = 12_000_000
        pair = b"\\x09\\x1c\\x0c" + struct.pack(">d", 1.7e9) + b"\\x0a" + varint(3600)
        stream = b"\\x01\\x11" + varint(n) + pair * n
        velmor.unpack(pair[1:], 0, 0)  # the datetime module is imported before
        call = lambda: velmor.unpack(stream, 1, 0)
    elif case in ("unpack", "unpack-zones"):
        # About 115 MB of datetimes in a named zone. zoneinfo is imported
        # before the timer is armed: a signal that comes while it is first
        # imported is lost in the import itself, velmor loaded or not.
        import zoneinfo
        n = 5_000_000
        item = b"\\x1d\\x0c" + struct.pack(">d", 1.7e9) + b"\\x0d" + varint(13) + b"Europe/Berlin"
        stream = b"\\x01\\x0e" + varint(n) + item * n
        call = lambda: velmor.unpack(stream, 1, 0)
        if case == "unpack-zones":
            # The zones are made once the whole stream is read: the timer
            # fires 0.1 s into that. The same stream naming no zone fails at
            # the first one it makes, so it takes the read's time.
            # Timed in a warm process: the first datetime a process reads
            # goes to the tree walk, and the first long call maps its memory.
            unknown = stream.replace(b"Europe/Berlin", b"Europe/Berlix")
            velmor.unpack(item, 0, 0)
            call()
            took = time.process_time()
            value = call()
            whole = time.process_time() - took
            del value
            took = time.process_time()
            try:
                velmor.unpack(unknown, 1, 0)
            except zoneinfo.ZoneInfoNotFoundError:
                pass
            read = time.process_time() - took
            del unknown
            delay = read + 0.1
    else:
        n = 800_000
        item = b"\\x1c\\x0c" + struct.pack(">d", 1.7e9) + b"\\x0a" + varint(3600)
        stream = b"\\x01\\x0e" + varint(n) + item * n
        call = lambda: velmor.explains(stream, 1, 0)

    if "delay" not in globals():
        delay, whole = 0.5, None
    handled = []
    def on_alarm(signum, frame):
        handled.append(time.process_time())
        raise KeyboardInterrupt

    signal.signal(signal.SIGPROF, on_alarm)
    start = time.process_time()
    signal.setitimer(signal.ITIMER_PROF, delay)
    try:
        call()
        outcome = "finished"
    except KeyboardInterrupt:
        outcome = "interrupted"
    ended = time.process_time()
    signal.setitimer(signal.ITIMER_PROF, 0)

    # Nothing left behind: no pending exception, the nesting budget whole,
    # and the same engine works at once.
    deep = []
    for _ in range(3990):
        deep = [deep]
    assert velmor.unpack(velmor.pack(deep, 1, 0, 0.0, 0), 1, 0)[1] > 3990
    assert velmor.unpack(velmor.pack([1.5, "x"], 1, 0, 0.0, 0), 1, 0)[0] == [1.5, "x"]
    assert "Parsing stopped at offset 2" in velmor.explains(b"\\x01\\x00", 1, 0)
    print(json.dumps({{"outcome": outcome, "late": ended - (start + delay), "handled": len(handled),
                       "delay": delay, "whole": whole}}))
""")


@pytest.mark.parametrize("case", ["pack", "packf", "unpack", "unpack-offsets", "unpack-zones", "explains"])
def test_signal_ends_a_long_call_within_a_second(case):
    result, _ = helpers.child_report(CHILD.format(case=case))
    if case == "unpack-zones":
        # The timer fires while the zones are made, well before the call
        # would end, and the making of zones looks at the signals as often
        # as the rest of the call.
        assert result["delay"] < result["whole"] - 0.25, result
    assert result["handled"] == 1
    assert result["outcome"] == "interrupted"
    assert result["late"] < (0.25 if case == "unpack-zones" else 1.0), result


def test_explain_to_a_file_raises_the_interrupt_after_its_closing_lines(tmp_path):
    """As with a write() that raises KeyboardInterrupt: the trace ends with
    the error line and is flushed, then the exception is raised. Ticks of
    processor time a millisecond apart keep a signal pending, and the handler
    raises at the call's first look at its signals that finds the trace
    begun: a point a fixed share of the walk in, not a time it may beat."""
    code = f"""
        import io, os, signal, struct, sys
        import velmor
        from helpers import varint
        n = 400_000
        item = b"\\x1c\\x0c" + struct.pack(">d", 1.7e9) + b"\\x0a" + varint(3600)
        path = {str(tmp_path / "stream")!r}
        with open(path, "wb") as f:
            f.write(b"\\x01\\x0e" + varint(n) + item * n)
        out = io.StringIO()
        raised = []
        def on_tick(signum, frame):
            if out.tell() and not raised:
                raised.append(True)
                raise KeyboardInterrupt
        signal.signal(signal.SIGPROF, on_tick)
        fd = os.open(path, os.O_RDONLY)
        signal.setitimer(signal.ITIMER_PROF, 0.001, 0.001)
        try:
            velmor.explain(fd, out, 1, 0)
        except KeyboardInterrupt:
            print("interrupted")
        signal.setitimer(signal.ITIMER_PROF, 0)
        print(repr(out.getvalue().splitlines()[-1]))
    """
    lines = helpers.run_child(code).stdout.splitlines()
    assert lines == ["interrupted", repr("[ERROR] Parsing stopped: ")]


def test_handlers_never_see_a_list_being_filled():
    # A handler that walks every list and tuple the collector knows runs at
    # the call's looks at the signals, while lists and tuples are half made:
    # it must find none with an empty slot.
    r = helpers.run_child(textwrap.dedent("""
        import gc, signal
        import velmor
        value = [[(i, [float(i)]) for i in range(400)] for _ in range(700)]
        stream = velmor.pack(value, 1, 0, 0.0, 0)
        walks = []
        state = {"in_call": False, "busy": False}
        def walk(signum, frame):
            if state["busy"]:
                return
            state["busy"] = True
            for o in gc.get_objects():
                if type(o) in (list, tuple):
                    for _ in o:
                        pass
            walks.append(state["in_call"])
            state["busy"] = False
        signal.signal(signal.SIGPROF, walk)
        signal.setitimer(signal.ITIMER_PROF, 0.001, 0.001)
        for _ in range(3):
            state["in_call"] = True
            got = velmor.unpack(stream, 1, 0)[0]
            state["in_call"] = False
            assert got == value
        signal.setitimer(signal.ITIMER_PROF, 0)
        print(sum(walks))
        """))
    assert int(r.stdout.split()[-1]) > 0


@pytest.mark.parametrize("caller_enabled, handler_does", [(False, "enable"), (True, "disable")])
def test_handlers_own_the_collector_state(caller_enabled, handler_does):
    # A handler run in the middle of a call switches the collector: the
    # call goes on with it as the handler left it (a collection may then run
    # a gc callback that reads every young list and tuple by index, and
    # must find no empty slot), and that is the state the call leaves.
    r = helpers.run_child(textwrap.dedent(f"""
        import gc, signal
        import velmor
        value = [[i, str(i), [i] * 3, ([i], {{"k": i}}), [[i]]] for i in range(60_000)]
        stream = velmor.pack(value, 1, 0, 0.0, 0)
        state = {{"in_call": False, "acted": False, "walks": 0}}
        def handler(signum, frame):
            if state["in_call"] and not state["acted"]:
                state["acted"] = True
                gc.{handler_does}()
        def walk(phase, info):
            if phase == "start" and state["in_call"]:
                state["walks"] += 1
                for o in gc.get_objects(0):
                    if type(o) in (list, tuple):
                        for j in range(len(o)):
                            type(o[j])
        gc.callbacks.append(walk)
        signal.signal(signal.SIGPROF, handler)
        signal.setitimer(signal.ITIMER_PROF, 0.001, 0.001)
        for _ in range(20):
            gc.enable() if {caller_enabled} else gc.disable()
            state["in_call"] = True
            got = velmor.unpack(stream, 1, 0)[0]
            state["in_call"] = False
            assert got == value
            if state["acted"]:
                break
        signal.setitimer(signal.ITIMER_PROF, 0)
        print(state["acted"], gc.isenabled(), state["walks"] > 0)
        """))
    acted, enabled, walked = r.stdout.split()
    assert acted == "True"
    assert enabled == str(handler_does == "enable")
    if handler_does == "enable":
        assert walked == "True"
