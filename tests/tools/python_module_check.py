"""The komu Python module on a mounted volume (run by PythonModuleTests.cpp
with the mount point as its argument; exits 0 when every check holds)."""
import errno
import os
import sys

import komu

mount = sys.argv[1]


def at(name):
    return os.path.join(mount, name)


def write(name, data):
    with open(at(name) if isinstance(name, str) else os.path.join(os.fsencode(mount), name), "wb") as f:
        f.write(data)


def expect_error(number, call, *args):
    try:
        call(*args)
    except OSError as error:
        assert error.errno == number, (call.__name__, error)
        assert error.strerror, call.__name__
        return
    raise AssertionError("%s%r did not fail" % (call.__name__, args))


# Attributes in each kind of type, through the tools' names.
write("song", b"")
komu.make_index(mount, "rating", "int32")
for type_name, value in [("int32", -5), ("uint64", 2**64 - 1), ("string", "caf\u00e9"), ("bool", True),
                         ("double", 2.5), ("raw", b"\0\xff"), ("time", 86400), ("char", b"x")]:
    komu.write_attr(at("song"), "a_" + type_name, value, type_name)
    assert komu.read_attr(at("song"), "a_" + type_name, with_type=True) == (type_name, value), type_name
komu.write_attr(at("song"), "rating", 4, "int32")
assert ("rating", "int32", 4) in komu.list_attrs(at("song"))
assert komu.list_indices(mount)["rating"]["type"] == "int32"
komu.remove_attr(at("song"), "a_raw")
expect_error(errno.ENODATA, komu.read_attr, at("song"), "a_raw")
expect_error(errno.ENOENT, komu.read_attr, at("missing"), "rating")
expect_error(errno.EINVAL, komu.query, "rating>", mount)
try:
    komu.write_attr(at("song"), "x", 2**31, "int32")
    raise AssertionError("an int32 out of range was written")
except ValueError:
    pass

# Queries, under a directory, and a name that is not UTF-8.
os.mkdir(at("d"))
write("d/one", b"")
write(b"d/bad\xff", b"")
for name in ["d/one", "d/bad\udcff"]:
    komu.write_attr(at(name), "rating", 5, "int32")
assert sorted(komu.query("rating>=4", mount)) == sorted([at("song"), at("d/one"), at("d/bad\udcff")])
assert sorted(komu.query("rating>=4", under=at("d"))) == sorted([at("d/one"), at("d/bad\udcff")])
assert os.fsencode(at("d/bad\udcff")) in komu.query("rating>=4", os.fsencode(mount))  # bytes in, bytes out

# The live iterator: the first matches as "+", then "+" and "-" as they change.
with komu.LiveQuery("rating>=5", volume=mount) as live:
    first = set()
    while True:
        event = live.next_event(timeout=10)
        if event is None:
            break
        op, path = event
        assert op == "+"
        first.add(path)
    assert live.started, "no end of the first results"
    assert first == {at("d/one"), at("d/bad\udcff")}, first
    assert live.next_event(timeout=0) is None
    komu.write_attr(at("song"), "rating", 5, "int32")
    assert live.next_event(timeout=10) == ("+", at("song"))
    komu.write_attr(at("d/one"), "rating", 1, "int32")
    assert live.next_event(timeout=10) == ("-", at("d/one"))
    os.unlink(os.path.join(os.fsencode(mount), b"d/bad\xff"))
    events = iter(live)
    assert next(events) == ("-", at("d/bad\udcff"))
    assert live.lost == 0
print("ok")
