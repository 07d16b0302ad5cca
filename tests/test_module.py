"""The module's surface, argument parsing and argument conversion."""

import datetime
import sys
import types

import pytest

import velmor

from helpers import raises_internal

ORDER = [
    "checksum",
    "checksum_file",
    "decode_varint",
    "encode_varint",
    "encode_float",
    "pack",
    "packf",
    "unpack",
    "unpackf",
    "explains",
    "explain",
]

SIGNATURES = {
    "checksum": "(bts)",
    "checksum_file": "(fd)",
    "decode_varint": "(buffer, offset)",
    "encode_varint": "(number)",
    "encode_float": "(value)",
    "pack": "(data, protocol_version, max_depth, float_limit, string_length_limit)",
    "packf": "(py_file, data, protocol_version, max_depth, float_limit, string_length_limit)",
    "unpack": "(buffer, offset, max_depth)",
    "unpackf": "(fd, offset, max_depth)",
    "explains": "(buffer, offset, max_depth)",
    "explain": "(file_descriptor, py_file, offset, max_depth)",
}

# What the import machinery puts on every extension module.
IMPORT_ATTRS = {"__name__", "__doc__", "__file__", "__loader__", "__package__", "__spec__"}

IS_311 = sys.version_info >= (3, 11)


def notes(exc):
    return getattr(exc, "__notes__", [])


# --- module surface ---------------------------------------------------------


def test_all_lists_the_functions_in_order():
    assert velmor.__all__ == ORDER
    assert type(velmor.__all__) is list


def test_module_has_nothing_else():
    assert velmor.__doc__ == ""
    assert set(vars(velmor)) - IMPORT_ATTRS == {"__all__", *ORDER}
    assert not hasattr(velmor, "InternalError")


@pytest.mark.parametrize("name", ORDER)
def test_function_records(name):
    fn = getattr(velmor, name)
    assert isinstance(fn, types.BuiltinFunctionType)
    assert fn.__name__ == name
    assert fn.__text_signature__ == SIGNATURES[name]
    assert fn.__doc__ is None
    assert fn.__self__ is None
    assert fn.__module__ == velmor.__name__ == "velmor"


def test_fresh_module_object_gets_its_own_functions():
    import importlib.util

    found = importlib.util.find_spec("velmor")
    fresh = importlib.util.module_from_spec(found)
    found.loader.exec_module(fresh)
    assert fresh is not velmor
    assert fresh.__all__ == ORDER
    assert fresh.__all__ is not velmor.__all__
    assert fresh.pack(None, 3, 0, 0.0, 0) == b"\x03\x00"


# --- argument parsing -------------------------------------------------------

PACK_ARGS = (None, 0, 0, 0.0, 0)
PACK_NAMES = ("data", "protocol_version", "max_depth", "float_limit", "string_length_limit")


def test_pack_accepts_keywords_in_any_order():
    kw = dict(zip(PACK_NAMES, PACK_ARGS))
    assert velmor.pack(*PACK_ARGS) == b"\x00\x00"
    assert velmor.pack(**kw) == b"\x00\x00"
    assert velmor.pack(**dict(reversed(list(kw.items())))) == b"\x00\x00"
    assert velmor.pack(None, 0, string_length_limit=0, float_limit=0.0, max_depth=0) == b"\x00\x00"


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (PACK_ARGS + (1,), {}, "pack() takes 5 positional arguments but 6 were given"),
        (PACK_ARGS + (1, 2), {}, "pack() takes 5 positional arguments but 7 were given"),
        (PACK_ARGS, {"data": 1}, "pack() got multiple values for argument 'data'"),
        (PACK_ARGS[:2], {"max_depth": 0, "protocol_version": 0},
         "pack() got multiple values for argument 'protocol_version'"),
        (PACK_ARGS, {"x": 1}, "pack() got an unexpected keyword argument 'x'"),
        (PACK_ARGS, {"Data": 1}, "pack() got an unexpected keyword argument 'Data'"),
        ((), {}, "pack() missing 5 required positional arguments: 'data', 'protocol_version', "
                 "'max_depth', 'float_limit', and 'string_length_limit'"),
        (PACK_ARGS[:2], {}, "pack() missing 3 required positional arguments: "
                            "'max_depth', 'float_limit', and 'string_length_limit'"),
        (PACK_ARGS[:3], {}, "pack() missing 2 required positional arguments: "
                            "'float_limit' and 'string_length_limit'"),
        (PACK_ARGS[:4], {}, "pack() missing 1 required positional argument: 'string_length_limit'"),
        ((None,), {"max_depth": 0, "string_length_limit": 0},
         "pack() missing 2 required positional arguments: 'protocol_version' and 'float_limit'"),
        # precedence: too many positionals first, then keyword errors, then missing ones
        (PACK_ARGS + (1,), {"x": 1}, "pack() takes 5 positional arguments but 6 were given"),
        (PACK_ARGS + (1,), {"data": 1}, "pack() takes 5 positional arguments but 6 were given"),
        ((None,), {"x": 1}, "pack() got an unexpected keyword argument 'x'"),
        ((None,), {"data": 1}, "pack() got multiple values for argument 'data'"),
        # the first bad keyword in call order is the one reported
        ((), {"y": 1, "data": None, "x": 2}, "pack() got an unexpected keyword argument 'y'"),
    ],
)
def test_pack_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        velmor.pack(*args, **kwargs)
    assert str(info.value) == message
    assert notes(info.value) == []


@pytest.mark.parametrize(
    "name, args, message",
    [
        ("encode_varint", (1, 2), "encode_varint() takes 1 positional arguments but 2 were given"),
        ("encode_varint", (), "encode_varint() missing 1 required positional argument: 'number'"),
        ("encode_float", (), "encode_float() missing 1 required positional argument: 'value'"),
        ("packf", (None,), "packf() missing 5 required positional arguments: 'data', "
                           "'protocol_version', 'max_depth', 'float_limit', and 'string_length_limit'"),
        ("packf", (None,) * 7, "packf() takes 6 positional arguments but 7 were given"),
    ],
)
def test_other_functions_parse_alike(name, args, message):
    with pytest.raises(TypeError) as info:
        getattr(velmor, name)(*args)
    assert str(info.value) == message


def test_keyword_only_call_of_one_parameter_function():
    assert velmor.encode_varint(number=300) == b"\xac\x02"
    with pytest.raises(TypeError, match=r"^encode_varint\(\) got multiple values for argument 'number'$"):
        velmor.encode_varint(1, number=300)


# --- conversions ------------------------------------------------------------


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class Floaty:
    def __float__(self):
        return 0.0


RANGE = "out of range integral type conversion attempted"


@pytest.mark.parametrize(
    "position, value, expected",
    [
        (1, 0, b"\x00\x00"),
        (1, 255, b"\xff\x00"),
        (1, True, b"\x01\x00"),
        (1, Index(7), b"\x07\x00"),
        (2, -(2**31), b"\x00\x00"),
        (2, 2**31 - 1, b"\x00\x00"),
        (2, Index(5), b"\x00\x00"),
        (3, 1, b"\x00\x00"),
        (3, True, b"\x00\x00"),
        (3, Index(3), b"\x00\x00"),
        (3, Floaty(), b"\x00\x00"),
        (4, -(2**31), b"\x00\x00"),
        (4, 2**31 - 1, b"\x00\x00"),
        (4, False, b"\x00\x00"),
    ],
)
def test_conversions_accept(position, value, expected):
    args = list(PACK_ARGS)
    args[position] = value
    assert velmor.pack(*args) == expected


def test_int_float_limit_is_used_as_a_float():
    # 1.5 needs float_limit > 1.5 * 10 to take the decimal form
    assert velmor.pack(1.5, 0, 0, 100, 0) == b"\x00\x15\x0f"
    assert velmor.pack(1.5, 0, 0, Index(100), 0) == b"\x00\x15\x0f"
    assert velmor.pack(1.5, 0, 0, 1, 0) == b"\x00\x0c" + bytes.fromhex("3ff8000000000000")


@pytest.mark.parametrize(
    "name, value, exc, text",
    [
        ("protocol_version", 256, OverflowError, RANGE),
        ("protocol_version", -1, OverflowError, RANGE),
        ("protocol_version", Index(300), OverflowError, RANGE),
        ("protocol_version", 2**64, OverflowError, None),
        ("protocol_version", 1.0, TypeError, None),
        ("protocol_version", "1", TypeError, None),
        ("protocol_version", None, TypeError, None),
        ("max_depth", 2**31, OverflowError, RANGE),
        ("max_depth", -(2**31) - 1, OverflowError, RANGE),
        ("max_depth", 2**63, OverflowError, None),
        ("max_depth", 0.5, TypeError, None),
        ("string_length_limit", 2**31, OverflowError, RANGE),
        ("string_length_limit", [], TypeError, None),
        ("float_limit", "1.0", TypeError, None),
        ("float_limit", None, TypeError, None),
        ("float_limit", 2**1024, OverflowError, None),
    ],
)
def test_conversion_errors(name, value, exc, text):
    kwargs = dict(zip(PACK_NAMES, PACK_ARGS))
    kwargs[name] = value
    with pytest.raises(exc) as info:
        velmor.pack(**kwargs)
    assert type(info.value) is exc
    if text is not None:
        assert str(info.value) == text
    else:
        assert str(info.value) != RANGE
    assert notes(info.value) == ([f"while processing '{name}'"] if IS_311 else [])


def test_index_raising_is_passed_on_with_note():
    class Bad:
        def __index__(self):
            raise ZeroDivisionError("nope")

    with pytest.raises(ZeroDivisionError) as info:
        velmor.pack(None, Bad(), 0, 0.0, 0)
    assert str(info.value) == "nope"
    assert notes(info.value) == (["while processing 'protocol_version'"] if IS_311 else [])


def test_conversions_run_left_to_right_before_the_engine():
    # protocol_version fails before max_depth, and both before data is looked at
    with pytest.raises(OverflowError) as info:
        velmor.pack(frozenset(), 256, 2**31, 0.0, 0)
    assert notes(info.value) == (["while processing 'protocol_version'"] if IS_311 else [])
    with pytest.raises(OverflowError, match=RANGE):
        velmor.packf(None, None, 256, 0, 0.0, 0)
    with pytest.raises(TypeError, match=r"^Object does not have a \.write\(\) method\.$"):
        velmor.packf(None, None, 0, 0, 0.0, 0)


@pytest.mark.parametrize(
    "number, result",
    [(0, b"\x00"), (300, b"\xac\x02"), (True, b"\x01"), (Index(128), b"\x80\x01"),
     (2**64 - 1, b"\xff" * 9 + b"\x01")],
)
def test_u64_conversion_accepts(number, result):
    assert velmor.encode_varint(number) == result


@pytest.mark.parametrize("number, exc", [(-1, OverflowError), (2**64, OverflowError), (1.0, TypeError),
                                         (Index(-1), OverflowError), ("1", TypeError)])
def test_u64_conversion_errors(number, exc):
    with pytest.raises(exc) as info:
        velmor.encode_varint(number)
    assert str(info.value) != RANGE
    assert notes(info.value) == (["while processing 'number'"] if IS_311 else [])


def test_f64_conversion_of_encode_float():
    assert velmor.encode_float(2) == b"\x14\x02"
    assert velmor.encode_float(Index(2)) == b"\x14\x02"
    with pytest.raises(TypeError) as info:
        velmor.encode_float("2")
    assert notes(info.value) == (["while processing 'value'"] if IS_311 else [])


def test_a_failed_call_leaves_the_module_usable():
    for _ in range(3):
        with pytest.raises(OverflowError):
            velmor.pack(None, 256, 0, 0.0, 0)
        assert velmor.pack([1], 2, 0, 0.0, 0) == b"\x02\x51\x3d"


# --- InternalError ----------------------------------------------------------


class RaisingOffset(datetime.tzinfo):
    """utcoffset(dt) works for timestamp(); utcoffset(None) raises."""

    def utcoffset(self, dt):
        if dt is None:
            raise LookupError("no offset without a datetime")
        return datetime.timedelta(0)


def internal_error():
    value = datetime.datetime(2020, 1, 1, tzinfo=RaisingOffset())
    with raises_internal() as info:
        velmor.pack([value], 0, 0, 0.0, 0)
    return info.value


def test_internal_error_type(capfd):
    err = internal_error()
    cls = type(err)
    assert cls.__name__ == "InternalError"
    assert issubclass(cls, BaseException)
    assert not issubclass(cls, Exception)
    assert cls not in vars(velmor).values()
    # one type per process: a second failure raises the same class
    assert type(internal_error()) is cls
    text = str(err)
    assert "LookupError" in text and "no offset without a datetime" in text
    report = capfd.readouterr().err
    assert "no offset without a datetime" in report
    assert velmor.pack(None, 0, 0, 0.0, 0) == b"\x00\x00"


def test_internal_error_from_a_dict_changed_during_its_walk():
    cls = type(internal_error())
    d = {}

    class Growing(datetime.tzinfo):
        @property
        def key(self):
            d["late"] = 1
            return "UTC"

        def utcoffset(self, dt):
            return datetime.timedelta(0)

    d["a"] = datetime.datetime(2020, 1, 1, tzinfo=Growing())
    with raises_internal("dictionary changed size during iteration") as info:
        velmor.pack(d, 0, 0, 0.0, 0)
    assert type(info.value) is cls
