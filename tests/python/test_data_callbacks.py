"""The root module's four data-callback setters: signatures, arguments, and the release of the
object a slot held."""
import gc
import weakref

import pytest

import vexa_device_sdk as sdk

SETTERS = ["set_msg_resp_callback", "set_eeg_data_callback", "set_imu_data_callback",
           "set_imp_data_callback"]


class Callable:
    def __call__(self, *args):
        pass


@pytest.mark.parametrize("name", SETTERS)
def test_setter_accepts_any_object_by_position_or_keyword(name):
    fn = getattr(sdk, name)
    assert fn.__text_signature__ == "(func)"
    assert fn.__module__ == "vexa_device_sdk"
    for value in (print, None, 5, "not callable", Callable()):
        assert fn(value) is None
        assert fn(func=value) is None


@pytest.mark.parametrize("name", SETTERS)
@pytest.mark.parametrize("args, kwargs, text", [
    ((), {}, "{name}() missing 1 required positional argument: 'func'"),
    ((print, print), {}, "{name}() takes 1 positional arguments but 2 were given"),
    ((), {"callback": print}, "{name}() got an unexpected keyword argument 'callback'"),
])
def test_setter_argument_errors(name, args, kwargs, text):
    with pytest.raises(TypeError) as e:
        getattr(sdk, name)(*args, **kwargs)
    assert str(e.value) == text.format(name=name)


@pytest.mark.parametrize("name", SETTERS)
def test_setting_again_releases_the_previous_object_and_keeps_the_new_one(name):
    fn = getattr(sdk, name)
    first, second = Callable(), Callable()
    w1, w2 = weakref.ref(first), weakref.ref(second)
    fn(first)
    del first
    gc.collect()
    assert w1() is not None  # held by the slot
    fn(second)
    del second
    gc.collect()
    assert w1() is None
    assert w2() is not None
    fn(None)
    gc.collect()
    assert w2() is None


@pytest.mark.parametrize("name", SETTERS)
def test_a_finalizer_may_set_the_slot_again(python_run, name):
    # The previous object is released after the slot is unlocked: its finalizer re-enters.
    r = python_run(module="children.finalizer_child", args=[name], timeout=30)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "['del']"
