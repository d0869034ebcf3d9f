// Shared helpers for making real Python objects from C++: cached imports, functions with
// signatures, enumerations, dataclass records, abstract bases, context managers, exceptions
// and loggers. Every module of the package builds its Python surface with these.
#pragma once
#include "ruko/support/pch.h"

namespace ruko::support {

// ---------------------------------------------------------------- imports
// Imports a module once per process and hands back the cached object.
py::module_ import(const char *name);
// `module.attr` looked up once per process (for hot attribute handles such as numpy.isnan).
py::object cached_attr(const char *module, const char *attr);
// Drops the cached modules and attributes: a package import that failed half-way leaves modules of
// its own in the cache, which the next attempt must not reuse.
void forget_imports();
inline py::module_ pandas() { return import("pandas"); }
inline py::module_ numpy() { return import("numpy"); }
inline py::object none() { return py::none(); }
// builtins.<name>, typing.<name>, numpy.<name> and pandas.<name>, looked up once per process.
inline py::object builtin(const char *name) { return cached_attr("builtins", name); }
inline py::object typing(const char *name) { return cached_attr("typing", name); }
inline py::object np(const char *name) { return cached_attr("numpy", name); }
inline py::object pd(const char *name) { return cached_attr("pandas", name); }

// ---------------------------------------------------------------- errors
// Raises `type(message)` as a Python exception.
[[noreturn]] void raise(py::handle exc_type, const std::string &message);
[[noreturn]] inline void raise_value_error(const std::string &m) { raise(PyExc_ValueError, m); }
[[noreturn]] inline void raise_type_error(const std::string &m) { raise(PyExc_TypeError, m); }
// A new reference returned by the C API as an object; a null result raises the pending error.
py::object checked(PyObject *result);
// The result of a C-API call that returns -1 on failure (PyDict_SetItem, PyObject_IsTrue, ...):
// -1 raises the pending error, anything else is handed back.
int checked(int status);
// Other result types (a long from PyLong_AsLong, ...) carry no failure marker checked could test.
template <typename T> void checked(T) = delete;
// `bool(obj)` by the interpreter's rules (None, empty containers and numpy's False are false); a
// truth test that raises (an array of several elements) passes its error on.
inline bool truthy(py::handle obj) { return checked(PyObject_IsTrue(obj.ptr())) != 0; }
// `a <op> b` (op: Py_LT, Py_EQ, ...) as the operands define it (element-wise for arrays and series).
inline py::object rich_compare(py::handle a, py::handle b, int op) { return checked(PyObject_RichCompare(a.ptr(), b.ptr(), op)); }
// `a == b` as the operands define it (element-wise for arrays and series).
inline py::object equals(py::handle a, py::handle b) { return rich_compare(a, b, Py_EQ); }
// `bool(a <op> b)`: the comparison the operands define, then its truth test. A NaN compares
// unequal to itself here, identical or not.
inline bool compare(py::handle a, py::handle b, int op) { return truthy(rich_compare(a, b, op)); }
// Python's arithmetic operators as the operands define them (element-wise for arrays and series).
inline py::object add(py::handle a, py::handle b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); }
inline py::object subtract(py::handle a, py::handle b) { return checked(PyNumber_Subtract(a.ptr(), b.ptr())); }
inline py::object multiply(py::handle a, py::handle b) { return checked(PyNumber_Multiply(a.ptr(), b.ptr())); }
inline py::object divide(py::handle a, py::handle b) { return checked(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
inline py::object negative(py::handle a) { return checked(PyNumber_Negative(a.ptr())); }
inline py::object absolute(py::handle a) { return checked(PyNumber_Absolute(a.ptr())); }
// `a & b`: for masks, the rows both select.
inline py::object both(py::handle a, py::handle b) { return checked(PyNumber_And(a.ptr(), b.ptr())); }
// `a += b` and `a *= b`: the result, `a` itself when it changes in place (arrays, lists).
inline py::object add_in_place(py::handle a, py::handle b) { return checked(PyNumber_InPlaceAdd(a.ptr(), b.ptr())); }
inline py::object multiply_in_place(py::handle a, py::handle b) {
    return checked(PyNumber_InPlaceMultiply(a.ptr(), b.ptr()));
}
// `del mapping[key]` for a dict (KeyError when the key is missing).
inline void delete_item(py::handle dict, py::handle key) { checked(PyDict_DelItem(dict.ptr(), key.ptr())); }
// `item in container` by the interpreter's rules (__contains__, else iteration).
inline bool contains(py::handle container, py::handle item) {
    return checked(PySequence_Contains(container.ptr(), item.ptr())) != 0;
}
// str(obj) as a C++ string, for messages.
inline std::string text(py::handle obj) { return py::str(obj).cast<std::string>(); }
// True for the empty str only (None or an empty list is no text at all).
inline bool empty_text(py::handle obj) { return py::isinstance<py::str>(obj) && py::len(obj) == 0; }
// Holds the cyclic garbage collector off while it lives, for code that makes many objects at
// once (each collection they would trigger walks every object alive); restores its earlier state.
class CollectorPaused {
  public:
    CollectorPaused() : was_enabled_(PyGC_Disable() != 0) {}
    ~CollectorPaused() {
        if (was_enabled_) PyGC_Enable();
    }
    CollectorPaused(const CollectorPaused &) = delete;
    CollectorPaused &operator=(const CollectorPaused &) = delete;

  private:
    bool was_enabled_;
};
// The name of the type of `obj` ("int", "ndarray"), for messages about what came.
std::string type_name(py::handle obj);
// A column name (its text form) as condition texts write it: in back quotes, each back quote
// inside doubled. `unquote_column` gives the name back from such a token.
py::str quote_column(py::handle name);
py::str unquote_column(py::handle token);
// A column name as a rule writes it: bare when the condition evaluator reads it bare as that
// column (letters, digits and `_`, not starting with a digit, and none of its words and, or,
// not, in, True, False), as `quote_column` writes it otherwise.
py::str rule_column(py::handle name);
// `obj` as the C++ integer of `bits` bits (signed or not), by the interpreter's index rules:
// TypeError naming `what` for a non-integer, OverflowError for a value outside the type's range.
long long to_signed(py::handle obj, const char *what, int bits);
unsigned long long to_unsigned(py::handle obj, const char *what, int bits);
// `obj` as a C++ value: integers by the rules above; other types as pybind11 converts them, with a
// TypeError naming `what`, the expected type and the type that came when it cannot.
template <typename T> T cast(py::handle obj, const char *what = "value") {
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        constexpr int bits = static_cast<int>(sizeof(T) * 8);
        if constexpr (std::is_signed_v<T>) return static_cast<T>(to_signed(obj, what, bits));
        else return static_cast<T>(to_unsigned(obj, what, bits));
    } else {
        try {
            return obj.cast<T>();
        } catch (const py::cast_error &) {
            std::string expected = std::is_floating_point_v<T>      ? "a real number"
                                   : std::is_same_v<T, bool>        ? "a boolean"
                                   : std::is_same_v<T, std::string> ? "a str"
                                                                    : "convertible to " + py::type_id<T>();
            raise(PyExc_TypeError, std::string(what) + " must be " + expected + ", not " + type_name(obj));
        }
    }
}
// Makes pybind11's cast errors left anywhere in the package Python errors users can act on:
// OverflowError for a Python int that a C++ number cannot hold, TypeError otherwise (instead of
// pybind11's RuntimeError). Called once at import.
void translate_cast_errors();
// Creates an exception class `module.name` deriving from `base` and publishes it in `module`.
py::object make_exception(py::module_ module, const char *name, py::handle base = PyExc_Exception,
                          const char *doc = nullptr);
// `a, b = value`, with the interpreter's ValueError texts for too few or too many values.
std::pair<py::object, py::object> unpack_pair(py::handle value);
// The same for `n` values.
std::vector<py::object> unpack(py::handle value, size_t n);

// ---------------------------------------------------------------- signatures
// One parameter of an `inspect.Signature`. Use `no_default()` / `empty()` for the markers.
py::object no_default();  // inspect.Parameter.empty
enum class Kind { positional_only, positional_or_keyword, var_positional, keyword_only, var_keyword };
struct Param {
    std::string name;
    py::object default_value = no_default();
    Kind kind = Kind::positional_or_keyword;
    py::object annotation = no_default();
    // A default or annotation that would load a heavy library at import is made on first need
    // instead: the default by the first call that leaves the argument out (make_default must
    // return the same object every time), both by the first read of the signature.
    std::function<py::object()> make_default = {};
    std::function<py::object()> make_annotation = {};
};
// A positional-or-keyword parameter with a default and, optionally, a type annotation.
inline Param annotated(const char *name, py::object default_value, py::object annotation = no_default()) {
    return Param{name, std::move(default_value), Kind::positional_or_keyword, std::move(annotation)};
}
py::object signature(const std::vector<Param> &params, py::object return_annotation = no_default());
// An annotation that would load a heavy library at import (a pandas or numpy type), made on the
// first read of the signature instead: set_signature takes it as a parameter's annotation or as
// the result's.
py::object deferred(std::function<py::object()> make);
// The same for `module.attr`.
py::object deferred_attr(std::string module, std::string attr);
// A maker that runs `make` on its first call and hands back that same object on every later
// call: a lazily made default shared by every call, as a Python default is.
std::function<py::object()> made_once(std::function<py::object()> make);

// Arguments of one call by parameter name, in parameter order, defaults applied (a var-positional
// parameter holds a tuple, a var-keyword parameter a dict).
class Args {
  public:
    explicit Args(py::dict arguments) : arguments_(std::move(arguments)) {}
    // From anything with an `arguments` map, such as inspect.BoundArguments.
    explicit Args(py::object bound) : arguments_(bound.attr("arguments")) {}
    py::object operator[](const char *name) const { return arguments_[name]; }
    bool is_none(const char *name) const { return arguments_[name].is_none(); }
    template <typename T> T get(const char *name) const { return support::cast<T>(arguments_[name], name); }
    py::dict arguments() const { return arguments_; }

  private:
    py::dict arguments_;
};

// Binds call arguments to a signature by the interpreter's rules for a Python function, in C++
// (inspect's binding costs microseconds per call), raising TypeError with the interpreter's texts.
class Binder {
  public:
    // `lazy_defaults` holds the makers of the defaults that `signature` shows as lazy_default().
    Binder(std::string qualname, py::object signature, const std::vector<Param> &lazy_defaults = {});
    py::dict bind(const py::args &args, const py::kwargs &kwargs) const;

  private:
    struct Slot {
        py::str name;
        Kind kind;
        py::object default_value;  // null: required
        std::function<py::object()> make_default;
    };
    std::string qualname_;
    std::vector<Slot> slots_;
    size_t positional_ = 0;               // parameters that accept a positional argument
    std::optional<size_t> var_positional_;
    std::optional<size_t> var_keyword_;
};

// ---------------------------------------------------------------- functions
// A Python-callable object of our own type: it carries __name__, __qualname__, __module__,
// __doc__, __signature__ and (optionally) __wrapped__, binds as a method through __get__,
// can be weakly referenced and binds its arguments like a Python function (unknown or
// duplicate keywords raise TypeError).
using RawBody = std::function<py::object(py::args, py::kwargs)>;
using Body = std::function<py::object(const Args &)>;

struct FunctionSpec {
    std::string name;
    std::string module;
    std::string qualname;  // defaults to name
    std::string doc;       // empty: __doc__ is None
    py::object signature = py::none();  // inspect.Signature; None: arguments are not bound
    // Set by set_signature for parameters with lazy parts: the signature shown is made on the
    // first read of __signature__ / __annotations__, while `signature` (lazy parts left out)
    // binds the calls.
    std::function<py::object()> shown_signature = {};
    // The annotations alone (read when a classmethod wraps the function) need no default made.
    std::function<py::object()> annotated_signature = {};
    std::vector<Param> lazy_defaults = {};
};
// Sets spec.signature from `params`, with the lazy parts of Param made on first need.
void set_signature(FunctionSpec &spec, const std::vector<Param> &params, py::object return_annotation = no_default());
// `spec` with the signature set_signature makes.
FunctionSpec with_signature(FunctionSpec spec, const std::vector<Param> &params, py::object return_annotation = no_default());
// The body receives the arguments bound to spec.signature (defaults applied).
py::object make_function(const FunctionSpec &spec, Body body);
// The body receives the raw arguments; spec.signature only serves introspection.
py::object make_raw_function(const FunctionSpec &spec, RawBody body);
// Publishes a function with a signature in `module` under spec.name (spec.module defaults to it).
py::object def(py::module_ module, FunctionSpec spec, Body body);
// A wrapper of `wrapped` that copies its metadata the way functools.wraps does.
py::object make_wrapper(py::object wrapped, RawBody body);
// True for a function of ours whose signature or annotations are still to be made (see Param):
// code that reads a signature ahead of need waits for the first call instead.
bool signature_pending(py::handle fn);
// classmethod(fn) or staticmethod(fn) (`kind`). For a function of ours whose annotations are
// still to be made, the method object holds the dict that becomes the function's annotations:
// empty until their first read through the function (or its signature) makes them.
py::object method_of(const char *kind, py::object fn);
// True for a wrapper made by make_wrapper. Such a wrapper accepts (*args, **kwargs) as a
// functools.wraps wrapper does, whatever signature it shows through __wrapped__.
// Whether `obj` is one of the library's own functions, which a copy takes by reference (as it
// takes a Python function) unless the function was given copy methods of its own.
bool is_library_function_copied_by_reference(py::handle obj);
// Whether `obj` answers `name` with `published`, the method as the library made it: its class (and
// every base on the way) has not replaced it and the instance holds no `name` of its own. A fast
// path taken in place of calling the method is then the method's own work.
bool keeps_method(py::handle obj, const char *name, py::handle published);
bool is_wrapper(py::handle obj);
// Marks a function object (of our type) abstract for abc.ABCMeta.
py::object abstract(py::object function);

// ---------------------------------------------------------------- classes
// A method body bound in C++: self is the first argument.
py::object method(const char *name, std::function<py::object(py::object, py::args, py::kwargs)> body,
                  const char *doc = nullptr);
// A method with a signature (first parameter "self" included) whose body gets bound Args.
py::object method(FunctionSpec spec, Body body);
// A read-only property computed in C++.
py::object property(std::function<py::object(py::object)> getter, const char *doc = nullptr);

// Creates `enum.<base>(name, members)` in `module`, e.g. base "Enum" or "IntEnum".
py::object make_enum(py::module_ module, const char *name,
                     const std::vector<std::pair<std::string, py::object>> &members,
                     const char *base = "Enum", const char *doc = nullptr);

// One field of a dataclass record.
struct Field {
    std::string name;
    py::object type = py::none();           // annotation; None means typing.Any
    py::object default_value = no_default();  // no_default(): required
    bool default_empty_list = false;          // a fresh empty list per record
    py::object default_factory = py::none();  // a callable making a fresh default per record
};
struct RecordSpec {
    std::string name;
    std::vector<Field> fields;
    bool frozen = false;
    bool eq = true;
    const char *doc = nullptr;  // nullptr: the dataclass-generated docstring
    py::tuple bases = py::tuple();
    py::dict namespace_ = py::dict();  // methods (e.g. __post_init__) present at creation
};
// A real dataclass made with dataclasses.make_dataclass and published in `module`.
py::object make_record(py::module_ module, const RecordSpec &spec);

// A class made with abc.ABCMeta(name, bases, namespace), published in `module`. Bases may be
// parameterised generics (typing.Generic[T, S], Base[T, S]); they are resolved as a class
// statement resolves them, so the class is generic in typing's sense.
py::object make_abc(py::module_ module, const char *name, py::tuple bases, py::dict namespace_,
                    const char *doc = nullptr);
// A plain class made with type(name, bases, namespace), published in `module`.
py::object make_class(py::module_ module, const char *name, py::tuple bases, py::dict namespace_,
                      const char *doc = nullptr);
// Sets `cls.<name>` to what `make` returns, made on the first read of the attribute (through the
// class, a subclass or an instance) and then stored on `cls`.
void lazy_class_attribute(py::object cls, const char *name, std::function<py::object()> make);

// Collects the namespace of one class: methods with signatures and C++ bodies, read-only and
// settable properties, class attributes (ns[name] = value) and abstract members; then makes the
// class with make_class or make_abc. Every class of the package is built through it.
struct ClassBuilder {
    std::string module;
    std::string owner;
    py::dict ns;

    ClassBuilder(std::string module_name, std::string class_name)
        : module(std::move(module_name)), owner(std::move(class_name)) {}

    FunctionSpec spec(const std::string &name, const char *doc = nullptr) const;
    // A method whose arguments are bound in C++ by the rules of a Python function; "self" is
    // prepended to `params`. Returns the function object stored in the namespace.
    py::object method(const std::string &name, std::vector<Param> params, Body body, const char *doc = nullptr,
                      py::object returns = no_default());
    // A class method ("cls" prepended); `decorator`, when given, wraps the function before
    // classmethod() does (so classmethod is the outermost layer). Returns the undecorated function.
    py::object class_method(const std::string &name, std::vector<Param> params, Body body, const char *doc = nullptr,
                            py::object returns = no_default(), py::object decorator = py::none());
    // A static method: no implicit first parameter.
    py::object static_method(const std::string &name, std::vector<Param> params, Body body,
                             const char *doc = nullptr, py::object returns = no_default());
    // The same, marked abstract for abc.ABCMeta.
    py::object abstract_method(const std::string &name, std::vector<Param> params, Body body,
                               const char *doc = nullptr);
    void property(const std::string &name, std::function<py::object(py::object)> get, const char *doc = nullptr);
    void settable(const std::string &name, std::function<py::object(py::object)> get,
                  std::function<void(py::object, py::object)> set, const char *doc = nullptr);
    // type(owner, bases, ns) / abc.ABCMeta(owner, bases, ns), published in `m`.
    py::object make_class(py::module_ m, py::tuple bases, const char *doc = nullptr);
    py::object make_abc(py::module_ m, py::tuple bases, const char *doc = nullptr);
    // A class whose generic bases name types of a library that loads on first need
    // (SimpleDataset[pd.DataFrame, pd.Series]): `stand_in` has the same shape with the generics'
    // own parameters (SimpleDataset[T, S]) and gives the class its bases; `generic_bases` makes
    // its `__orig_bases__` on the first read. No type parameters are left open, so
    // `__parameters__` is empty, as the real bases give it.
    py::object make_abc(py::module_ m, py::tuple stand_in, const char *doc, std::function<py::tuple()> generic_bases);

  private:
    py::object getter(const std::string &name, std::function<py::object(py::object)> get, const char *doc);
};

// ---------------------------------------------------------------- context managers
// A context manager whose __enter__ runs `enter` and whose __exit__ runs `exit` on every way out
// (the argument is true when an exception is leaving the block). Exceptions are never swallowed.
py::object context_manager(std::function<py::object()> enter, std::function<void(bool)> exit);
// Calls `body(file)` on the file that open(path, mode) gives and closes it on every way out.
py::object with_open(py::handle path, const char *mode, const std::function<py::object(py::object)> &body);

// ---------------------------------------------------------------- memos
// A bounded least-recently-used memo kept in `table` (a collections.OrderedDict): the value stored
// under `key`, else `run()` stored under it, the oldest entry dropped past `capacity`. An error of
// `run` stores nothing.
py::object lru_memo(py::object table, py::object key, size_t capacity, const std::function<py::object()> &run);
// A new empty collections.OrderedDict.
py::object ordered_dict();

// ---------------------------------------------------------------- logging
py::object logger(const std::string &name);

// ---------------------------------------------------------------- module tree
// The module object for a dotted name below the root package ("db.events"), created with its
// parent packages when missing and registered in sys.modules.
py::module_ submodule(py::module_ root, const std::string &dotted);
// Sets `module.__all__` to `names`.
void set_all(py::module_ module, const std::vector<std::string> &names);

// A module attribute resolved on first access instead of at import (a name that would load a
// heavy library): the module's __getattr__ calls `resolve` and binds the result, so every later
// read finds the very same object; __dir__ lists the name from the start.
struct LazyName {
    std::string name;
    std::function<py::object()> resolve;
};
// `name` bound to `attr` of the module `module` (the module itself when `attr` is empty).
LazyName imported(std::string name, std::string module, std::string attr);
void lazy_names(py::module_ module, std::vector<LazyName> names);

}  // namespace ruko::support

namespace ruko::support {
// Makes `package.<name>` importable without creating it: the first `import package.name` creates
// the module, runs `publish` on it and registers it in sys.modules (for modules whose import has
// effects, such as declaring a table).
void lazy_submodule(py::module_ package, const std::string &name, std::function<void(py::module_)> publish);
}  // namespace ruko::support
