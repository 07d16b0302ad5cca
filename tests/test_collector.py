"""What Python code running in the middle of a decoding call finds through
the collector, and what the collector tracks once the call is over. A
datetime in a named zone is made only once the whole stream is read, and a
stand-in holds its place until then: no Python code (a signal handler,
another thread) may find a stand-in, nor a container that the value read
will not hold, nor make the call crash by changing what it finds. After the
call each container of the value is tracked as the tree walk's copy is (as
CPython tracks the same value made by Python code), so that cycles through
it are collected."""

import textwrap

import pytest

import helpers

WALKS = pytest.mark.parametrize("walk", ["2", "1"], ids=["building", "tree"])

# The child's tools. `use(walk)` makes the calls that follow take one walk
# ("2": the building walk alone, which raises RuntimeError where it would
# hand the call on; "1": the tree walk). A Watch is what Python code running
# during a call finds: the containers made since start() that
# gc.get_objects() gives, or gc.get_referents() reaches from them (kept, so
# that their ids stay theirs), and whether any held a stand-in: the values
# read here hold no float zero, so a 0.0 found is one.
WATCH = """
    import datetime, gc, json, os, signal, sys, threading, types, zoneinfo
    import velmor

    # The first datetime of a process is left to the tree walk.
    velmor.unpack(velmor.pack(datetime.datetime(2000, 1, 1), 1, 0, 0.0, 0), 1, 0)

    def use(walk):
        os.environ["VELMOR_TEST_TREE_WALK"] = walk

    KINDS = (list, tuple, dict, set)
    LONG = 100_000  # longer lists are the values' long lists of ints

    def stand_in(x):
        return type(x) is float and x == 0.0

    def containers(roots, old=frozenset()):
        # Every container reachable from `roots`, by identity, with the
        # number of stand-ins met on the way.
        todo, seen, met = list(roots), {}, 0
        while todo:
            o = todo.pop()
            if id(o) in seen or id(o) in old:
                continue
            seen[id(o)] = o
            if type(o) is list and len(o) > LONG:
                continue
            for x in gc.get_referents(o):
                if stand_in(x):
                    met += 1
                elif type(x) in KINDS:
                    todo.append(x)
        return seen, met

    # The code that makes the calls: a handler run in its frame runs at one
    # of the call's own looks at the signals (or just after the call).
    CALLER = sys._getframe().f_code

    class Watch:
        def __init__(self, empty=False):
            self.empty = empty  # empty what is found, and allocate
            self.lock = threading.Lock()
            self.armed = False
            self.scans = 0

        def start(self):
            with self.lock:
                self.found, self.stand_ins, self.junk = {}, 0, []
                self.old = gc.get_objects()
                self.old_ids = {id(o) for o in self.old}
                self.old_ids.update(map(id, (self.old, self.old_ids, self.found, self.junk)))
                self.armed = True

        def stop(self):
            with self.lock:
                self.armed = False

        def scan(self, frame=None):
            # Run by a signal handler, with the frame it interrupted, or by
            # another thread (no frame). What it finds it keeps (and empties)
            # only at the call's own looks: in zoneinfo's Python code it may
            # find the interpreter's own tuples being built, which must not
            # gain a reference. A handler may run while this thread holds
            # the lock (start, stop): it skips its turn then.
            if not self.lock.acquire(blocking=False):
                return
            try:
                if not self.armed:
                    return
                self.scans += 1
                # (a loop: a comprehension would be one more new closure)
                everything = gc.get_objects()
                roots = []
                for o in everything:
                    if type(o) in KINDS and id(o) not in self.old_ids and not (
                            # the arguments of a signal handler's call
                            type(o) is tuple and len(o) == 2 and type(o[1]) is types.FrameType):
                        roots.append(o)
                seen, met = containers(roots, self.old_ids)
                del everything, roots, o
                self.stand_ins += met
                if frame is None or frame.f_code is not CALLER:
                    return
                self.found.update(seen)
                if self.empty:
                    for o in seen.values():
                        if type(o) is not tuple:
                            o.clear()
                    # blocks of the size of a freed 70-character str, to
                    # take its place: lists' item arrays first (of 104 to
                    # 128 bytes, as the str's size varies by version), then strs
                    self.junk.extend([self] * n for i in range(300) for n in (13, 14, 15, 16))
                    self.junk.extend("%070d" % i for i in range(300))
            finally:
                self.lock.release()

        def read(self, stream, *timer):
            # One call watched, with the processor-time timer armed as
            # `timer` says: the value read, or the exception it raised.
            signal.setitimer(signal.ITIMER_PROF, *timer)
            self.start()
            try:
                got = velmor.unpack(stream, 1, 0)
            except Exception as e:
                got = e
            self.stop()
            signal.setitimer(signal.ITIMER_PROF, 0)
            return got

        def unkept(self, result):
            # How many of the containers found the result does not hold.
            kept, _ = containers([result])
            return sum(i not in kept for i in self.found)

        def holding(self):
            # How many of the containers found hold a stand-in now.
            return sum(containers([o])[1] > 0 for o in self.found.values())
"""


def report(code, walk, *preludes):
    # The child watches the walk's variable from its start, and sets it once
    # the first datetime is read.
    prelude = "".join(textwrap.dedent(p) for p in (WATCH, *preludes))
    return helpers.child_report(f"use({walk!r})\n" + textwrap.dedent(code), prelude=prelude, timeout=300,
                                env={"VELMOR_TEST_TREE_WALK": "0"})[0]


# A dict whose first value is a datetime in a named zone, under a key that
# only the dict holds (a 70-character str, after 255 others that fill the
# string cache), then a list that the collector tracks and a long list whose
# reading looks at the signals again and again.
DICT_OF_ZONES = """
    KEY = "k" * 70
    value = {"f": ["f%03d" % i for i in range(255)],
             KEY: datetime.datetime(2021, 6, 1, 12, tzinfo=zoneinfo.ZoneInfo("Europe/Berlin")),
             "b": [], "c": list(range(1, 3_000_001))}
    stream = velmor.pack(value, 1, 0, 0.0, 0)
    if case == "no such zone":
        stream = stream.replace(b"Europe/Berlin", b"Europe/Berlix")
    watch = Watch(empty=case == "emptied")
    outcomes = []
    if case == "other thread":
        # The call's handler does nothing; it lets the other thread run.
        def scanning():
            while not done:
                watch.scan()
        done = False
        signal.signal(signal.SIGPROF, lambda signum, frame: None)
        thread = threading.Thread(target=scanning)
        thread.start()
    else:
        signal.signal(signal.SIGPROF, lambda signum, frame: watch.scan(frame))
    for _ in range(3):
        got = watch.read(stream, 0.0005, 0.0005)
        outcomes.append(type(got).__name__ if isinstance(got, Exception) else got[0] == value)
    if case == "other thread":
        done = True
        thread.join()
    print(json.dumps({"outcomes": outcomes, "stand_ins": watch.stand_ins, "holding": watch.holding(),
                      "scans": watch.scans}))
"""


@WALKS
@pytest.mark.parametrize("case", ["scanned", "emptied", "no such zone", "other thread"])
def test_mid_call_code_finds_no_stand_in(case, walk):
    # A handler that scans what the collector sees finds no stand-in and no
    # container that holds one, even through the references it kept from a
    # call that failed, nor does another thread that scans while the call
    # runs a handler; one that empties what it finds and allocates in its
    # place ends the call with a value or a clean exception, never a crash.
    got = report(f"case = {case!r}\n" + textwrap.dedent(DICT_OF_ZONES), walk)
    assert got["scans"] > 0, got
    if case == "emptied":
        # A value (whatever the handler left of it) or the error of a
        # container changed under the call; an object used once freed may
        # show as some other error (an unhashable type of no name).
        assert set(got["outcomes"]) <= {True, False, "RuntimeError"}, got
    else:
        assert set(got["outcomes"]) == {"ZoneInfoNotFoundError" if case == "no such zone" else True}, got
        assert got["stand_ins"] == got["holding"] == 0, got


# Random values for the child (random.Random with fixed seeds): lists,
# tuples, dicts and sets nested four deep, with datetimes in named zones as
# list and tuple items and dict values at every depth, and with
# `zone_keys`, in dict keys (alone or in tuples) and set items too, which
# the building walk hands to the tree walk. No float zero.
VALUES = """
    import random

    ZONES = [zoneinfo.ZoneInfo(k) for k in ("Europe/Paris", "America/New_York", "Asia/Tokyo", "UTC")]

    def zoned(rng):
        return datetime.datetime.fromtimestamp(rng.randrange(4 * 10**9), rng.choice(ZONES))

    def random_value(rng, zone_keys, depth=0):
        def key():
            r = rng.random()
            if r < 0.3:
                return (zoned(rng) if zone_keys and r < 0.1 else rng.randrange(9), "t", (rng.randrange(9),))
            if zone_keys and r < 0.4:
                return zoned(rng)
            if r < 0.6:
                return "k%d" % rng.randrange(40)
            return "k%069d" % rng.randrange(9) if r < 0.7 else rng.randrange(1, 99)
        r = rng.random()
        if depth == 4 or r < 0.3:
            r = rng.random()
            return (zoned(rng) if r < 0.5 else rng.randrange(1, 2**40) if r < 0.65 else "s%d" % rng.randrange(300)
                    if r < 0.8 else rng.random() + 0.5 if r < 0.9 else None)
        items = (random_value(rng, zone_keys, depth + 1) for _ in range(rng.randrange(6)))
        kind = rng.choice("lltdds")
        if kind == "l":
            return list(items)
        if kind == "t":
            return tuple(items)
        if kind == "d":
            return {key(): v for v in items}
        return {key() for _ in range(rng.randrange(5))}

    def with_long_list(rng, value, long):
        # `value` with `long` in one of its lists or dicts, at a random place.
        hosts = [o for o in containers([value])[0].values() if type(o) in (list, dict)]
        if not hosts:
            return [value, long] if rng.random() < 0.5 else [long, value]
        # mostly last in a dict: all the dict's pairs are read before it
        dicts = [o for o in hosts if type(o) is dict]
        host = rng.choice(dicts if dicts and rng.random() < 0.7 else hosts)
        at = len(host) if rng.random() < 0.7 else rng.randrange(len(host) + 1)
        if type(host) is list:
            host.insert(at, long)
        else:
            pairs = list(host.items())
            pairs.insert(at, ("long", long))
            host.clear()
            host.update(pairs)
        return value
"""

READ_WHILE_SCANNED = """
    long = list(range(1, 400_001))  # past the stretch between two looks at the signals
    watch = Watch(empty=mode == "empty")

    def on_tick(signum, frame):
        watch.scan(frame)
        if watch.armed:  # one tick after each scan: the call keeps its share of the processor
            signal.setitimer(signal.ITIMER_PROF, 0.0005)

    signal.signal(signal.SIGPROF, on_tick)
    faults = []
    for seed in range(40):
        rng = random.Random(seed)
        value = with_long_list(rng, random_value(rng, zone_keys=rng.random() < 0.3), long)
        if rng.random() < 0.5:
            # a full string cache: long dict keys are then the dicts' alone
            value = [["f%03d" % i for i in range(255)], value]
        stream = velmor.pack(value, 1, 0, 0.0, 0)
        got = watch.read(stream, 0.0005)
        if mode == "empty":
            continue
        fault = {"raised": repr(got)} if isinstance(got, Exception) else {
            "same": got[0] == value, "stand_ins": watch.stand_ins, "unkept": watch.unkept(got)}
        if fault != {"same": True, "stand_ins": 0, "unkept": 0}:
            faults.append((seed, fault))
    print(json.dumps({"faults": faults, "scans": watch.scans}))
"""


@pytest.mark.parametrize("walk", ["0", "1"], ids=["building", "tree"])
@pytest.mark.parametrize("mode", ["scan", "empty"])
def test_random_values_read_while_a_handler_scans(mode, walk):
    # While a handler scans what the collector sees, the calls' values are
    # read right, and it finds no stand-in and nothing that the value read
    # does not keep (the building walk hands values with zones in keys or
    # sets to the tree walk: nothing it made before may be found either);
    # one that empties what it finds ends every call without a crash.
    got = report(f"mode = {mode!r}\n" + textwrap.dedent(READ_WHILE_SCANNED), walk, VALUES)
    assert got["faults"] == [] and got["scans"] > 0, got


# Each container of `built` against its twin in `tree`: where the collector
# tracks one and not the other.
TRACKING = """
    def tracking_differences(built, tree, out):
        if type(built) not in KINDS:
            return out
        if gc.is_tracked(built) != gc.is_tracked(tree):
            out.append((type(built).__name__, gc.is_tracked(built), repr(built)[:200]))
        if type(built) is dict:
            for (k, v), (k2, v2) in zip(built.items(), tree.items()):
                tracking_differences(k, k2, out)
                tracking_differences(v, v2, out)
        elif type(built) is set:
            twins = {x: x for x in tree}
            for x in built:
                tracking_differences(x, twins[x], out)
        else:
            for x, x2 in zip(built, tree):
                tracking_differences(x, x2, out)
        return out
"""


def test_both_walks_leave_the_same_containers_tracked():
    # The collector tracks each container of a value as it tracks the tree
    # walk's copy: lists, sets and tuples, and a dict once it holds a
    # container other than an untracked tuple. The collector is off, so
    # that no collection untracks a tuple of atoms on one side only.
    code = """
        faults = []
        for seed in range(500):
            rng = random.Random(seed)
            value = random_value(rng, zone_keys=False)
            stream = velmor.pack(value, 1, 0, 0.0, 0)
            gc.disable()
            use("2")
            built = velmor.unpack(stream, 1, 0)[0]
            use("1")
            tree = velmor.unpack(stream, 1, 0)[0]
            gc.enable()
            assert built == tree == value
            faults += [(seed, *d) for d in tracking_differences(built, tree, [])]
        print(json.dumps(faults))
    """
    faults = report(code, "0", VALUES, TRACKING)
    assert faults == [], faults[:10]


@WALKS
def test_cycles_through_values_with_zones_are_collected(walk):
    # A cycle that runs through the value read: its dict -> a tuple -> a
    # list -> an object -> the dict. Collected once nothing else holds it.
    code = """
        import weakref
        class Link:
            pass
        zone = zoneinfo.ZoneInfo("Europe/Paris")
        dt = datetime.datetime(2021, 6, 1, 12, tzinfo=zone)
        shapes = [{"a": (dt, [])}, {"a": (dt, [1]), "b": 1}, {"a": ((dt,), [])}, {"a": ({"z": dt}, [])}]
        left = []
        for shape in shapes:
            stream = velmor.pack(shape, 1, 0, 0.0, 0)
            links = []
            for _ in range(10_000):
                d = velmor.unpack(stream, 1, 0)[0]
                link = Link()
                link.d = d
                d["a"][1].append(link)
                links.append(weakref.ref(link))
            del d, link
            gc.collect()
            left.append(sum(r() is not None for r in links))
        print(json.dumps(left))
    """
    assert report(code, walk) == [0, 0, 0, 0]
