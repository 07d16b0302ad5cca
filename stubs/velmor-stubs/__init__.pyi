# Types of the velmor extension module.
from collections.abc import Sequence
from typing import Any, Protocol, TypeAlias, type_check_only

__all__ = [
    "checksum",
    "checksum_file",
    "decode_varint",
    "encode_float",
    "encode_varint",
    "explain",
    "explains",
    "pack",
    "packf",
    "unpack",
    "unpackf",
]

# bytes, bytearray, or any sequence of ints in 0..255 (not a str)
_ByteBuffer: TypeAlias = bytes | bytearray | Sequence[int]

@type_check_only
class _BinaryWriter(Protocol):
    def write(self, data: bytes, /) -> object: ...

@type_check_only
class _TextWriter(Protocol):
    def write(self, data: str, /) -> object: ...

# A binary file object receives bytes, a text one (io.TextIOBase) str.
_Writer: TypeAlias = _BinaryWriter | _TextWriter

def pack(data: object, protocol_version: int, max_depth: int, float_limit: float, string_length_limit: int) -> bytes: ...
def packf(
    py_file: _Writer, data: object, protocol_version: int, max_depth: int, float_limit: float, string_length_limit: int
) -> None: ...
def unpack(buffer: _ByteBuffer, offset: int, max_depth: int) -> tuple[Any, int]: ...
def unpackf(fd: int, offset: int, max_depth: int) -> tuple[Any, int]: ...
def explains(buffer: _ByteBuffer, offset: int, max_depth: int) -> str: ...
def explain(file_descriptor: int, py_file: _Writer, offset: int, max_depth: int) -> None: ...
def checksum(bts: bytes) -> int: ...
def checksum_file(fd: int) -> int: ...
def encode_float(value: float) -> bytes: ...
def encode_varint(number: int) -> bytes: ...
def decode_varint(buffer: _ByteBuffer, offset: int) -> tuple[int, int]: ...
