"""The four filter classes: importable from the root module, no constructor, and read-only float
fields in declaration order. Nothing in the SDK makes an instance, so the probe extension makes one
of its own copy of each class (the same code) for the field readers."""
import pytest

import vexa_bridge_probe as probe
import vexa_device_sdk as sdk
from vexa_device_sdk import BandPassFilter, BandStopFilter, HighPassFilter, LowPassFilter

SECOND_ORDER = ["a", "d1", "d2", "w0", "w1", "w2"]
FIELDS = {
    "LowPassFilter": SECOND_ORDER,
    "HighPassFilter": SECOND_ORDER,
    "BandPassFilter": ["a", "d1", "d2", "d3", "d4", "w0", "w1", "w2", "w3", "w4"],
    "BandStopFilter": ["a", "d1", "d2", "d3", "d4", "w0", "w1", "w2", "w3", "w4", "r", "s"],
}
CLASSES = [LowPassFilter, HighPassFilter, BandPassFilter, BandStopFilter]


def test_the_root_module_lists_them_in_order():
    names = [n for n in sdk.__all__ if n in FIELDS]
    assert names == list(FIELDS)
    assert [getattr(sdk, n) for n in names] == CLASSES


@pytest.mark.parametrize("cls, args", [(LowPassFilter, ()), (BandStopFilter, (1.0,)),
                                       (HighPassFilter, ()), (BandPassFilter, (1.0, 2.0))])
def test_calling_a_class_raises(cls, args):
    with pytest.raises(TypeError) as e:
        cls(*args)
    assert str(e.value) == f"No constructor defined for {cls.__name__}"


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_the_class_holds_its_field_readers_and_nothing_else(cls):
    own = {k: v for k, v in vars(cls).items() if not k.startswith("__")}
    assert list(own) == FIELDS[cls.__name__]
    for reader in own.values():
        assert type(reader).__name__ == "getset_descriptor"
        assert reader.__doc__ is None


@pytest.mark.parametrize("name", list(FIELDS))
def test_fields_read_as_floats_and_cannot_be_set(name):
    obj = probe.filter(name)
    assert type(obj).__name__ == name
    fields = FIELDS[name]
    assert [getattr(obj, f) for f in fields] == [float(i + 1) for i in range(len(fields))]
    assert all(type(getattr(obj, f)) is float for f in fields)
    for f in fields:
        with pytest.raises(AttributeError):
            setattr(obj, f, 0.5)
        with pytest.raises(AttributeError):
            delattr(obj, f)
