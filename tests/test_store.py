import copy
import pickle

import pytest

from ruko.store import NO_PICKLE_ITEMS, Store


class Pipeline:
    def __init__(self, name):
        self.name = name


@pytest.fixture
def chain():
    """root (pipeline "Root") <- middle <- leaf, each holding one key of its own."""
    root = Store()
    root.set_pipeline(Pipeline("Root"))
    root.shared = "root value"
    root.only_root = 1
    middle = Store(root)
    middle.shared = "middle value"
    leaf = Store(middle)
    leaf.own = "leaf value"
    return root, middle, leaf


def test_construction_sets_exactly_three_fields():
    parent = Store()
    store = Store(parent)
    assert vars(store) == {"_db": {}, "_parent_store": parent, "_pipeline_name": None}
    assert Store(parent_store=None)._parent_store is None
    assert type(store).__mro__ == (Store, object)


def test_no_pickle_items():
    assert NO_PICKLE_ITEMS == {"repaired_datasets", "model", "dataset"}


def test_writes_go_to_own_map_in_insertion_order():
    store = Store()
    store.b = 1
    store.a = 2
    store.b = 3
    assert list(store._db.items()) == [("b", 3), ("a", 2)]
    assert "a" not in vars(store)


@pytest.mark.parametrize("name", ["_db", "_parent_store", "get", "set_default"])
def test_writes_of_field_and_method_names_create_keys(name):
    store = Store()
    setattr(store, name, "shadow")
    assert store._db[name] == "shadow"
    # Ordinary lookup still wins over the key map.
    assert getattr(store, name) != "shadow"
    assert isinstance(store._db, dict)


def test_pipeline_name_write_sets_the_field():
    store = Store()
    store._pipeline_name = "x"
    assert vars(store)["_pipeline_name"] == "x"
    assert store._db == {}


def test_reads_fall_through_and_nearest_store_wins(chain):
    root, middle, leaf = chain
    assert leaf.own == "leaf value"
    assert leaf.shared == "middle value"
    assert leaf.only_root == 1
    assert middle.shared == "middle value"
    assert root.shared == "root value"


def test_reads_return_the_stored_object_itself(chain):
    root, _, leaf = chain
    tags = []
    root.tags = tags
    leaf.tags.append("x")
    assert root.tags is tags and tags == ["x"]


def test_pipeline_name_answers_with_its_store_up_the_chain(chain):
    root, middle, leaf = chain
    assert root._pipeline_name == "root"
    assert leaf.root is root
    assert leaf.root.only_root == 1
    # Exact, case-sensitive comparison.
    with pytest.raises(AttributeError):
        leaf.Root


def test_missing_name_raises_attribute_error_with_the_name(chain):
    leaf = chain[2]
    with pytest.raises(AttributeError) as info:
        leaf.nowhere
    assert info.value.args == ("nowhere",)
    assert not hasattr(leaf, "nowhere")


@pytest.mark.parametrize(
    "name, default, expected",
    [("own", 0, "leaf value"), ("only_root", 0, 1), ("missing", 42, 42), ("missing", None, None)],
)
def test_get(chain, name, default, expected):
    assert chain[2].get(name, default) == expected


def test_get_requires_both_arguments():
    with pytest.raises(TypeError):
        Store().get("x")


def test_get_passes_errors_other_than_attribute_error():
    class Exploding(Store):
        @property
        def boom(self):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        Exploding().get("boom", 1)


def test_set_default_never_shadows_what_the_chain_holds(chain):
    root, middle, leaf = chain
    root.tags = ["r"]
    leaf.set_default("tags", [])
    leaf.tags.append("x")
    assert root.tags == ["r", "x"]
    assert "tags" not in leaf._db


@pytest.mark.parametrize("name", ["own", "shared", "root", "_pipeline_name", "get", "__class__"])
def test_set_default_writes_nothing_when_the_read_succeeds(chain, name):
    leaf = chain[2]
    before = dict(leaf._db)
    leaf.set_default(name, "default")
    assert leaf._db == before


def test_set_default_writes_when_absent(chain):
    root, middle, leaf = chain
    assert leaf.set_default("fresh", {"a": 1}) is None
    assert leaf._db["fresh"] == {"a": 1}
    assert not hasattr(middle, "fresh")


def test_set_pipeline_lower_cases_the_name():
    store = Store()
    assert store.set_pipeline(Pipeline("DataPipeline")) is None
    assert store._pipeline_name == "datapipeline"
    assert store.datapipeline is store


def test_writes_and_deletes_never_touch_the_parent(chain):
    root, middle, leaf = chain
    leaf.only_root = 2
    assert root.only_root == 1
    del leaf.only_root
    assert leaf.only_root == 1
    with pytest.raises(AttributeError) as info:
        del leaf.only_root
    assert info.value.args == ("only_root",)
    assert root.only_root == 1


def test_delete_of_a_field_name_refers_to_the_key_map():
    store = Store()
    with pytest.raises(AttributeError):
        del store._pipeline_name
    store._parent_store = "key"
    del store._parent_store
    assert store._db == {} and store._parent_store is None


def test_getstate_drops_unpicklable_keys_and_keeps_order(chain):
    root = chain[0]
    root.dataset = object()
    root.model = object()
    root.repaired_datasets = object()
    root.z = 1
    state = root.__getstate__()
    assert list(state) == ["_db", "_pipeline_name", "_parent_store"]
    assert list(state["_db"]) == ["shared", "only_root", "z"]
    assert state["_pipeline_name"] == "root" and state["_parent_store"] is None
    # The own map itself is untouched.
    assert "model" in root._db


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_round_trip_through_the_chain(chain, protocol):
    root, middle, leaf = chain
    root.model = object()
    middle.dataset = object()
    leaf.values = [1, 2]
    copy_ = pickle.loads(pickle.dumps(leaf, protocol=protocol))
    assert type(copy_) is Store
    assert copy_.values == [1, 2]
    assert copy_.shared == "middle value"
    assert copy_.root.only_root == 1
    assert copy_.get("model", None) is None
    assert copy_.get("dataset", None) is None
    assert list(vars(copy_)) == ["_db", "_pipeline_name", "_parent_store"]
    assert vars(copy_._parent_store._parent_store)["_pipeline_name"] == "root"


def test_unpickling_does_not_run_the_constructor(monkeypatch, chain):
    data = pickle.dumps(chain[2])
    monkeypatch.setattr(Store, "__init__", lambda self, *a: pytest.fail("constructor ran"))
    assert pickle.loads(data).own == "leaf value"


def test_setstate_puts_entries_into_the_instance_dictionary():
    store = object.__new__(Store)
    store.__setstate__({"_db": {"a": 1}, "_pipeline_name": "p", "_parent_store": None, "extra": 2})
    assert vars(store) == {"_db": {"a": 1}, "_pipeline_name": "p", "_parent_store": None, "extra": 2}
    assert store.a == 1 and store.p is store


def test_copy_and_deepcopy(chain):
    leaf = chain[2]
    shallow = copy.copy(leaf)
    # A shallow copy shares the parent; its own map is the filtered copy made by __getstate__.
    assert shallow._parent_store is leaf._parent_store
    assert shallow._db == leaf._db and shallow._db is not leaf._db
    deep = copy.deepcopy(leaf)
    assert deep._parent_store is not leaf._parent_store
    assert deep.shared == "middle value"


def test_uninitialised_store_reports_missing_names_without_recursion():
    store = object.__new__(Store)
    with pytest.raises(AttributeError):
        store.anything
    store.key = 1
    assert store.key == 1


def test_python_subclass_and_methods():
    class Sub(Store):
        def total(self):
            return self.a + self.b

    parent = Store()
    parent.a = 1
    sub = Sub(parent)
    sub.b = 2
    assert sub.total() == 3
    assert Store.get(sub, "b", None) == 2
    assert Store.__module__ == "ruko.store" and Store.get.__qualname__ == "Store.get"


def test_signatures():
    import inspect

    assert list(inspect.signature(Store).parameters) == ["parent_store"]
    assert inspect.signature(Store).parameters["parent_store"].default is None
    assert list(inspect.signature(Store.get).parameters) == ["self", "name", "default"]
    assert list(inspect.signature(Store.set_default).parameters) == ["self", "field", "default_value"]


def test_parent_read_uses_the_parents_ordinary_lookup():
    import types

    class Special(Store):
        answer = 42

    child = Store(Special())
    assert child.answer == 42
    # A parent of another kind is read with getattr, and its falsiness stops the chain.
    assert Store(types.SimpleNamespace(x=1)).x == 1
    with pytest.raises(AttributeError):
        Store(0).x
    plain = Store()
    plain.__setstate__({"extra": "from the instance dictionary"})
    assert Store(Store(plain)).extra == "from the instance dictionary"


def test_method_arguments_bind_like_a_python_function():
    store = Store()
    store.a = 1
    assert store.get(name="a", default=0) == 1
    assert store.get("b", default=2) == 2
    with pytest.raises(TypeError, match="unexpected keyword argument 'bogus'"):
        store.get("a", 1, bogus=2)
    with pytest.raises(TypeError, match="multiple values for argument 'name'"):
        store.get("a", name="a", default=1)
    with pytest.raises(TypeError, match="takes from 1 to 2 positional arguments"):
        Store(None, None)
