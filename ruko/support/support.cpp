/*
 * Builds Python objects from C++ through pybind11: functions with signatures, classes,
 * dataclasses, enums, context managers and lazily filled modules, with the argument, integer and
 * error helpers they need. A FunctionSpec receives its signature, new_function wraps a body in a
 * callable of the _Function type, and make_function puts a Binder in front so that the body reads
 * its arguments by name. ClassBuilder gathers such functions in a namespace dict that make_class
 * or make_abc turns into a type. Work that may load other modules is held as a std::function until
 * a signature, annotation, class attribute or module name is first read. Looked-up modules,
 * attributes and helper types are shared process-wide, and callers must hold the GIL.
 */
#include "ruko/support/support.h"

#include "kernels/condition.h"

namespace ruko::support {

// ---------------------------------------------------------------- imports

namespace {
// One dict serves both kinds of entry: modules under "name" and attributes under "name:attr",
// which cannot collide because cached_attr puts a colon in its keys. The storage does not destroy
// the dict at process exit, when the interpreter may already be gone.
py::dict &import_cache() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::dict> storage;
    return storage.call_once_and_store_result([] { return py::dict(); }).get_stored();
}
}  // namespace

// The entry is written after the import has succeeded, so a failing import raises and the next
// call tries again. A dotted name yields the innermost module, as with "importlib.util".
py::module_ import(const char *name) {
    py::dict &cache = import_cache();
    py::str key(name);
    if (cache.contains(key)) return cache[key].cast<py::module_>();
    py::module_ module = py::module_::import(name);
    cache[key] = module;
    return module;
}

// Drops modules and attributes alike, so the next lookup goes back to Python's import system.
// Objects already handed out stay valid through their own references, and the helper types below
// live in separate storages that this does not touch.
void forget_imports() { import_cache().clear(); }

// The value is fixed at the first lookup: rebinding the attribute in its module later goes unseen
// until forget_imports runs. Code that must notice such a change has to look the name up on each
// call, as with_open does for open.
py::object cached_attr(const char *module, const char *attr) {
    py::dict &cache = import_cache();
    py::str key(std::string(module) + ":" + attr);
    if (cache.contains(key)) return cache[key];
    py::object value = import(module).attr(attr);
    cache[key] = value;
    return value;
}

// ---------------------------------------------------------------- errors

void raise(py::handle exc_type, const std::string &message) {
    // The Python error must be set before the throw, because error_already_set takes over the
    // pending error when it is constructed.
    PyErr_SetString(exc_type.ptr(), message.c_str());
    throw py::error_already_set();
}

// Follows Python's tuple unpacking. The surplus test comes before the push, so with n = 2 the
// third item raises at once and an endless iterator is not drained. Each item is held by its own
// reference, so the result outlives the iterated value.
std::vector<py::object> unpack(py::handle value, size_t n) {
    std::vector<py::object> items;
    for (py::handle item : py::iter(value)) {
        if (items.size() == n) raise_value_error("too many values to unpack (expected " + std::to_string(n) + ")");
        items.push_back(py::reinterpret_borrow<py::object>(item));
    }
    if (items.size() < n)
        raise_value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                          std::to_string(items.size()) + ")");
    return items;
}

std::pair<py::object, py::object> unpack_pair(py::handle value) {
    std::vector<py::object> items = unpack(value, 2);
    return {items[0], items[1]};
}

// For C API calls that return a new reference, which the result takes over; a borrowed reference
// passed here would be released once too often. Null means that the call has already set a Python
// error, which is thrown on.
py::object checked(PyObject *result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// A label that is not a string goes through str() first, so the integer label 3 is quoted as the
// text 3.
py::str quote_column(py::handle name) {
    return py::str(kernels::condition::quote_name(py::str(name).cast<std::string>()));
}

py::str unquote_column(py::handle token) {
    return py::str(kernels::condition::unquote_name(py::str(token).cast<std::string>()));
}

// Leaves a name bare when it reads as an identifier, else quotes it. "age_1" is tested as "agea1"
// and stays bare; "1st" starts with a digit and "my col" has a space, so both are quoted. An empty
// name fails isalnum, which ends the test before the first character is read.
py::str rule_column(py::handle name) {
    py::str text(name);
    // "_" read as a letter: the rest must be letters and digits (any script's, which the
    // evaluator reads as name characters too).
    bool bare = truthy(text.attr("replace")("_", "a").attr("isalnum")()) && !truthy(text[py::int_(0)].attr("isdigit")());
    // These words pass the character test but have a meaning of their own in an expression, so as
    // column names they must be quoted. The comparison respects case: "And" stays bare.
    if (bare)
        for (const char *word : {"and", "or", "not", "in", "True", "False"})
            if (text.equal(py::str(word))) bare = false;
    return bare ? text : quote_column(text);
}

std::string type_name(py::handle obj) { return py::str(py::type::handle_of(obj).attr("__name__")); }

namespace {
// `obj` as a Python int by its __index__ (numpy integers included), TypeError naming `what` otherwise.
py::object index_of(py::handle obj, const char *what) {
    // Floats are refused even when whole, so 3.0 raises TypeError, while True passes as 1 because
    // bool is a kind of int.
    if (!PyIndex_Check(obj.ptr())) raise_type_error(std::string(what) + " must be an integer, not " + type_name(obj));
    return checked(PyNumber_Index(obj.ptr()));
}

[[noreturn]] void raise_out_of_range(const char *what, const std::string &low, const std::string &high) {
    raise(PyExc_OverflowError, std::string(what) + " is out of range: it must lie in [" + low + ", " + high + "]");
}
}  // namespace

// Converts to a signed integer of `bits` bits. For 8 bits, high is (1 << 7) - 1 = 127 and the low
// end is -127 - 1 = -128. The 64-bit case takes LLONG_MAX directly because the shift would
// overflow, and writing the low end as -high - 1 avoids negating a value that has no positive
// counterpart.
long long to_signed(py::handle obj, const char *what, int bits) {
    py::object value = index_of(obj, what);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    // -1 is both a valid value and the error return, so the pending error decides. A value too
    // large for long long sets `overflow` without raising and is reported by the range test below.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    const long long high = bits >= 64 ? LLONG_MAX : (1LL << (bits - 1)) - 1;
    if (overflow || v > high || v < -high - 1)
        raise_out_of_range(what, std::to_string(-high - 1), std::to_string(high));
    return v;
}

// Converts to an unsigned integer of `bits` bits: 8 bits gives high = 255. Shifting a 64-bit value
// by 64 is undefined, hence the separate case for the full width.
unsigned long long to_unsigned(py::handle obj, const char *what, int bits) {
    py::object value = index_of(obj, what);
    const unsigned long long high = bits >= 64 ? ULLONG_MAX : (1ULL << bits) - 1;
    // Negative values and values beyond 64 bits both set OverflowError here.
    unsigned long long v = PyLong_AsUnsignedLongLong(value.ptr());
    // The all-ones value, 2^64 - 1, is also a legitimate input, so it counts as a failure only
    // with an error pending. That error is replaced by one naming the argument and its range: for
    // 8 bits, -1 and 2^64 give the same message as 256.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        raise_out_of_range(what, "0", std::to_string(high));
    }
    if (v > high) raise_out_of_range(what, "0", std::to_string(high));
    return v;
}

// Turns pybind11's cast_error, which would otherwise surface as RuntimeError, into the error a
// Python caller expects. A Python int that does not fit a C++ number becomes OverflowError and
// other failed casts become TypeError. Exceptions of other types leave the lambda and so pass on
// to the next translator.
void translate_cast_errors() {
    py::register_exception_translator([](std::exception_ptr error) {
        try {
            if (error) std::rethrow_exception(error);
        } catch (const py::cast_error &e) {
            const std::string text = e.what();
            // The quotes are part of the match: "C++ type 'int'" does not match a message about
            // 'unsigned int', so each spelling has its own entry.
            static const char *const numbers[] = {"'int'", "'long'", "'long long'", "'unsigned int'", "'unsigned long'",
                                                  "'unsigned long long'", "'short'", "'unsigned short'",
                                                  "'signed char'", "'unsigned char'", "'double'", "'float'"};
            bool from_int = text.find("instance of type <class 'int'>") != std::string::npos;
            bool to_number = false;
            for (const char *n : numbers) to_number = to_number || text.find(std::string("C++ type ") + n) != std::string::npos;
            PyErr_SetString(from_int && to_number ? PyExc_OverflowError : PyExc_TypeError, text.c_str());
        }
    });
}

// For C API calls that return -1 with an error set; other results, such as the 0 or 1 of a
// membership test, pass through unchanged.
int checked(int status) {
    if (status == -1) throw py::error_already_set();
    return status;
}

// The class is created under its dotted name because PyErr_NewExceptionWithDoc requires one and
// takes __module__ from the part before the last dot. The new reference is owned by the result,
// and the module gets a second one.
py::object make_exception(py::module_ module, const char *name, py::handle base, const char *doc) {
    std::string full = module.attr("__name__").cast<std::string>() + "." + name;
    PyObject *cls = PyErr_NewExceptionWithDoc(full.c_str(), doc, base.ptr(), nullptr);
    if (!cls) throw py::error_already_set();
    py::object result = py::reinterpret_steal<py::object>(cls);
    module.attr(name) = result;
    return result;
}

// ---------------------------------------------------------------- signatures

py::object no_default() { return cached_attr("inspect", "_empty"); }

// Builds an inspect.Signature. The marker from no_default() as default or annotation means that
// there is none, which keeps None usable as a real value. inspect checks the list itself, so
// parameters in a wrong order of kinds or with duplicate names raise here.
py::object signature(const std::vector<Param> &params, py::object return_annotation) {
    py::object parameter = cached_attr("inspect", "Parameter");
    py::list list;
    for (const Param &p : params) {
        const char *kind = "POSITIONAL_OR_KEYWORD";
        switch (p.kind) {
            case Kind::positional_only: kind = "POSITIONAL_ONLY"; break;
            case Kind::positional_or_keyword: break;
            case Kind::var_positional: kind = "VAR_POSITIONAL"; break;
            case Kind::keyword_only: kind = "KEYWORD_ONLY"; break;
            case Kind::var_keyword: kind = "VAR_KEYWORD"; break;
        }
        list.append(parameter(p.name, parameter.attr(kind), py::arg("default") = p.default_value,
                              py::arg("annotation") = p.annotation));
    }
    return cached_attr("inspect", "Signature")(list, py::arg("return_annotation") = return_annotation);
}

// ---------------------------------------------------------------- functions

namespace {
// The default that a binding signature shows for a lazily made default.
py::object &lazy_default() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    // A bare object() equals nothing but itself, so it cannot be mistaken for a real default. It
    // makes the parameter optional in the signature, while Binder calls the maker instead of
    // passing this marker to the body.
    return storage.call_once_and_store_result([] { return builtin("object")(); }).get_stored();
}
}  // namespace

namespace {
// Carries a C++ maker inside a Python object, so that an annotation argument can hold either a
// finished annotation or the means to make one later. set_signature takes the maker out again.
struct Deferred {
    std::function<py::object()> make;
};

// Registered once because pybind11 refuses to register the same C++ type twice. This storage is
// separate from the import cache, so forget_imports does not lead to a second registration.
py::object &deferred_type() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage
        .call_once_and_store_result([] {
            py::module_ home = py::module_::import("ruko");
            return py::object(py::class_<Deferred>(home, "_Deferred"));
        })
        .get_stored();
}

// Returns an empty function for an ordinary value, which callers test as false. The maker is
// copied, so it stays usable after the Python holder is gone.
std::function<py::object()> deferred_maker(py::handle value) {
    if (!py::isinstance(value, deferred_type())) return {};
    return py::reinterpret_borrow<py::object>(value).cast<Deferred &>().make;
}
}  // namespace

py::object deferred(std::function<py::object()> make) {
    // The type must be registered before py::cast below, which throws for a C++ type that pybind11
    // does not know.
    deferred_type();
    return py::cast(Deferred{std::move(make)});
}

py::object deferred_attr(std::string module, std::string attr) {
    return deferred([module = std::move(module), attr = std::move(attr)] {
        return cached_attr(module.c_str(), attr.c_str());
    });
}

// The result sits behind a shared pointer, so copies of the returned function share one value. If
// `make` throws, nothing is stored and the next call tries again; a result of None is stored like
// any other.
std::function<py::object()> made_once(std::function<py::object()> make) {
    auto made = std::make_shared<py::object>();
    return [made, make = std::move(make)] {
        if (!*made) *made = make();
        return *made;
    };
}

// Fills the spec's signature, in up to three forms. With nothing lazy there is one finished
// signature. Otherwise `signature` serves calls and holds markers for what is unmade,
// `shown_signature` makes defaults and annotations, and `annotated_signature` makes the
// annotations but keeps the default markers, so that reading __annotations__ does not compute
// defaults.
void set_signature(FunctionSpec &spec, const std::vector<Param> &given, py::object given_return) {
    std::vector<Param> params = given;
    for (Param &p : params) {
        if (auto make = deferred_maker(p.annotation)) {
            p.make_annotation = make;
            p.annotation = no_default();
        }
    }
    std::function<py::object()> make_return = deferred_maker(given_return);
    bool lazy = bool(make_return);
    for (const Param &p : params) lazy = lazy || p.make_default || p.make_annotation;
    if (!lazy) {
        spec.signature = signature(params, given_return);
        return;
    }
    py::object return_annotation = make_return ? no_default() : given_return;
    std::vector<Param> binding = params;
    // Cleared so that setting the signature of a reused spec does not keep the lazy defaults of an
    // earlier call.
    spec.lazy_defaults.clear();
    for (Param &p : binding) {
        if (p.make_default) {
            spec.lazy_defaults.push_back(p);
            // The parameter needs some default here: without one, Signature would refuse it after
            // a parameter that has a default, and Binder would report it as missing.
            p.default_value = lazy_default();
        }
        if (p.make_annotation) p.annotation = no_default();
    }
    spec.signature = signature(binding, return_annotation);
    // Captures copies, because the makers run long after this call has returned. Each run starts
    // from a fresh copy of the parameters, so making one form leaves no made values behind for the
    // other.
    auto shown = [params, return_annotation, make_return](bool defaults) {
        std::vector<Param> made = params;
        for (Param &p : made) {
            p.default_value = p.make_default ? (defaults ? p.make_default() : lazy_default()) : p.default_value;
            if (p.make_annotation) p.annotation = p.make_annotation();
        }
        return signature(made, make_return ? make_return() : return_annotation);
    };
    spec.shown_signature = [shown] { return shown(true); };
    spec.annotated_signature = [shown] { return shown(false); };
}

FunctionSpec with_signature(FunctionSpec spec, const std::vector<Param> &params, py::object return_annotation) {
    set_signature(spec, params, std::move(return_annotation));
    return spec;
}

namespace {
// The C++ state behind a _Function instance. Its name, doc and finished signature live as ordinary
// attributes in the instance's dict instead; the two makers here are emptied once their attribute
// has been stored there.
struct Function {
    RawBody body;
    bool wrapper = false;  // made by make_wrapper: takes (*args, **kwargs) like a functools.wraps wrapper
    std::function<py::object()> shown_signature;  // made on first read, then kept as attributes
    std::function<py::object()> make_annotations;
    // The dict that class and static methods made over this function while its annotations
    // were unmade hold as theirs: filled when the annotations are made, and then the function's.
    py::object shared_annotations;
    // Set while classmethod() or staticmethod() wraps this function with its annotations unmade:
    // it copies the function's attributes, and making the annotations would load what they name.
    bool being_wrapped = false;
};

py::dict annotations(py::handle signature);

py::object &function_type() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage
        .call_once_and_store_result([] {
            // Registered once in a private module so the type has a stable home.
            py::module_ home = py::module_::import("ruko");
            // dynamic_attr gives each instance a __dict__, which new_function,
            // functools.update_wrapper and abc.abstractmethod need to set attributes.
            py::class_<Function> cls(home, "_Function", py::dynamic_attr());
            cls.def(py::init<>());
            cls.def("__call__", [](Function &f, py::args args, py::kwargs kwargs) { return f.body(args, kwargs); });
            cls.def(
                "__get__",
                [](py::object self, py::object obj, py::object) -> py::object {
                    // Makes the object behave as a method when it is stored in a class: read
                    // through the class it is the function itself, read through an instance it is
                    // a bound method that passes the instance as the first positional argument.
                    if (obj.is_none()) return self;
                    return cached_attr("types", "MethodType")(self, obj);
                },
                py::arg("obj"), py::arg("objtype") = py::none());
            // Like a Python function, pickled (and so copied) by reference to its qualified name:
            // records holding a measure or metric can be deep-copied, as pandas does with dataclasses.
            cls.def("__reduce__", [](py::object self) { return py::object(self.attr("__qualname__")); });
            // Only attributes missing from the instance come here: a signature made on first read.
            cls.def("__getattr__", [](py::object self, py::str name) -> py::object {
                Function &f = self.cast<Function &>();
                std::string wanted = name;
                if (f.shown_signature && wanted == "__signature__") {
                    // The maker is dropped only after it has succeeded, so a failing import can be
                    // tried again on the next read. Once the attribute is on the instance, normal
                    // lookup finds it and this hook is not reached for it again.
                    py::object shown = f.shown_signature();
                    f.shown_signature = nullptr;
                    self.attr("__signature__") = shown;
                    return shown;
                }
                if (f.make_annotations && wanted == "__annotations__") {
                    // The dict is created before the wrapping test, so that a classmethod or
                    // staticmethod copying the attribute gets the same dict that is filled later.
                    if (!f.shared_annotations) f.shared_annotations = py::dict();
                    if (f.being_wrapped) return f.shared_annotations;
                    // Filled in place, not replaced: wrappers that took the dict while it was
                    // empty see the annotations through it.
                    f.shared_annotations.attr("update")(f.make_annotations());
                    f.make_annotations = nullptr;
                    self.attr("__annotations__") = f.shared_annotations;
                    return f.shared_annotations;
                }
                // AttributeError lets hasattr, getattr with a default and functools.update_wrapper
                // treat the attribute as absent.
                throw py::attribute_error("'_Function' object has no attribute '" + wanted + "'");
            });
            cls.def("__repr__", [](py::object self) {
                return py::str("<function {} at {}>")
                    .format(py::getattr(self, "__qualname__", py::str("?")),
                            py::str(builtin("hex")(builtin("id")(self))));
            });
            return py::object(cls);
        })
        .get_stored();
}

// The annotations of a signature as a function's __annotations__: annotated parameters by
// name, then "return" when the result is annotated.
py::dict annotations(py::handle signature) {
    py::dict result;
    py::object empty = no_default();
    for (py::handle p : signature.attr("parameters").attr("values")()) {
        py::object annotation = p.attr("annotation");
        // Compared by identity, so an annotation of None is kept and no annotation's own equality
        // operator is run.
        if (!annotation.is(empty)) result[p.attr("name")] = annotation;
    }
    py::object returns = signature.attr("return_annotation");
    if (!returns.is(empty)) result["return"] = returns;
    return result;
}

// Common constructor behind the function makers here. The body gets the raw positional and keyword
// arguments; binding them to names is added by make_function. The qualified name falls back to the
// plain one, and pickling by reference relies on it.
py::object new_function(const FunctionSpec &spec, RawBody body) {
    py::object fn = function_type()();
    fn.cast<Function &>().body = std::move(body);
    fn.attr("__name__") = spec.name;
    fn.attr("__qualname__") = spec.qualname.empty() ? spec.name : spec.qualname;
    fn.attr("__module__") = spec.module;
    fn.attr("__doc__") = spec.doc.empty() ? py::object(py::none()) : py::object(py::str(spec.doc));
    // Without a signature the function gets no __signature__, __annotations__ or __globals__.
    // make_wrapper relies on this and lets functools.update_wrapper supply what the wrapped
    // function has.
    if (!spec.signature.is_none()) {
        if (spec.shown_signature) {
            // Neither attribute is set on the instance, since __getattr__ is called only for
            // attributes that normal lookup misses.
            fn.cast<Function &>().shown_signature = spec.shown_signature;
            fn.cast<Function &>().make_annotations = [made = spec.annotated_signature] { return annotations(made()); };
        } else {
            fn.attr("__signature__") = spec.signature;
            fn.attr("__annotations__") = annotations(spec.signature);
        }
        // Where typing.get_type_hints resolves forward references such as "AbstractDataset[T,S]".
        py::dict loaded = py::module_::import("sys").attr("modules");
        // Uses the module only if it is already loaded, so defining a function does not start an
        // import of its own module.
        if (!spec.module.empty() && loaded.contains(spec.module))
            fn.attr("__globals__") = loaded[py::str(spec.module)].attr("__dict__");
    }
    return fn;
}
}  // namespace

py::object make_raw_function(const FunctionSpec &spec, RawBody body) { return new_function(spec, std::move(body)); }

// Flattens an inspect.Signature into slots so that a call need not go through inspect. A Signature
// puts its positional parameters first, so `positional_` is both their count and the end of their
// range in `slots_`. `lazy_defaults` are matched to slots by name.
Binder::Binder(std::string qualname, py::object signature, const std::vector<Param> &lazy_defaults)
    : qualname_(std::move(qualname)) {
    py::object parameter = cached_attr("inspect", "Parameter");
    const std::pair<const char *, Kind> kinds[] = {
        {"POSITIONAL_ONLY", Kind::positional_only}, {"POSITIONAL_OR_KEYWORD", Kind::positional_or_keyword},
        {"VAR_POSITIONAL", Kind::var_positional},   {"KEYWORD_ONLY", Kind::keyword_only},
        {"VAR_KEYWORD", Kind::var_keyword}};
    py::object empty = no_default();
    for (py::handle p : signature.attr("parameters").attr("values")()) {
        Kind kind = Kind::positional_or_keyword;
        for (const auto &[kind_name, k] : kinds)
            if (p.attr("kind").is(parameter.attr(kind_name))) kind = k;
        py::object default_value = p.attr("default");
        // A null object in a slot means that the parameter has no default, as distinct from a
        // default of None.
        if (default_value.is(empty)) default_value = py::object();
        if (kind == Kind::var_positional) var_positional_ = slots_.size();
        if (kind == Kind::var_keyword) var_keyword_ = slots_.size();
        if (kind == Kind::positional_only || kind == Kind::positional_or_keyword) ++positional_;
        std::function<py::object()> make_default;
        for (const Param &lazy : lazy_defaults)
            if (py::str(lazy.name).equal(p.attr("name"))) make_default = lazy.make_default;
        slots_.push_back({py::str(p.attr("name")), kind, default_value, make_default});
    }
}

// Returns a dict with an entry for each parameter, defaults included. For (a, b=2, *rest, **more)
// called with (1, 5, 6, c=3) it holds a = 1, b = 5, rest = (6,) and more = {"c": 3}. In `values`,
// null means not given, so an explicit None counts as an argument.
py::dict Binder::bind(const py::args &args, const py::kwargs &kwargs) const {
    std::vector<py::object> values(slots_.size());
    const size_t given = args.size();
    if (given > positional_ && !var_positional_) {
        // The wording depends on how many parameters lack a default: with three positional
        // parameters of which one is required, the message says "from 1 to 3".
        size_t required = 0;
        for (size_t i = 0; i < positional_; ++i) required += slots_[i].default_value ? 0 : 1;
        std::string takes = required == positional_
                                ? std::to_string(positional_)
                                : "from " + std::to_string(required) + " to " + std::to_string(positional_);
        raise_type_error(qualname_ + "() takes " + takes + " positional argument" + (positional_ == 1 ? "" : "s") +
                         " but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given");
    }
    for (size_t i = 0; i < std::min(given, positional_); ++i) values[i] = args[i];
    if (var_positional_) {
        // The slot is filled even when nothing is left over, with an empty tuple, so the body can
        // read it without a test and the missing-argument check passes it by. With two positional
        // parameters and three arguments it has one element, args[2].
        py::tuple rest(given > positional_ ? given - positional_ : 0);
        for (size_t i = positional_; i < given; ++i) rest[i - positional_] = args[i];
        values[*var_positional_] = rest;
    }
    py::dict extra;
    for (auto item : kwargs) {
        std::string key = py::str(item.first);
        size_t at = 0;
        // Looks for a slot with this name, passing over the two variadic ones: a keyword that
        // happens to be called like the *args parameter is an extra keyword, not a value for that
        // parameter.
        while (at < slots_.size() &&
               !(slots_[at].kind != Kind::var_positional && slots_[at].kind != Kind::var_keyword &&
                 std::string(slots_[at].name) == key))
            ++at;
        // A positional-only name given as a keyword counts as unknown, so it lands in **kwargs if
        // there is one and is refused otherwise. This lets such a function accept the same name as
        // an extra keyword.
        if (at < slots_.size() && slots_[at].kind == Kind::positional_only) at = slots_.size();
        if (at == slots_.size()) {
            if (!var_keyword_) raise_type_error(qualname_ + "() got an unexpected keyword argument '" + key + "'");
            extra[item.first] = item.second;
            continue;
        }
        // A filled slot here was set by a positional argument, as in f(1, a=1).
        if (values[at]) raise_type_error(qualname_ + "() got multiple values for argument '" + key + "'");
        values[at] = py::reinterpret_borrow<py::object>(item.second);
    }
    if (var_keyword_) values[*var_keyword_] = extra;
    // Missing arguments are reported all at once, positional ones first, in the interpreter's words.
    for (bool keyword_only : {false, true}) {
        std::vector<std::string> missing;
        for (size_t i = 0; i < slots_.size(); ++i)
            if (!values[i] && !slots_[i].default_value && (slots_[i].kind == Kind::keyword_only) == keyword_only)
                missing.push_back("'" + std::string(slots_[i].name) + "'");
        if (missing.empty()) continue;
        std::string names = missing[0];
        // Joins the names as Python does: two give "'a' and 'b'", three give "'a', 'b', and 'c'".
        for (size_t i = 1; i < missing.size(); ++i)
            names += (i + 1 == missing.size() ? (missing.size() > 2 ? ", and " : " and ") : ", ") + missing[i];
        raise_type_error(qualname_ + "() missing " + std::to_string(missing.size()) + " required " +
                         (keyword_only ? "keyword-only" : "positional") + " argument" +
                         (missing.size() == 1 ? "" : "s") + ": " + names);
    }
    py::dict arguments;
    // Runs after the checks, so a call with wrong arguments makes no lazy default. A lazy default
    // is made anew on each call that needs it, unless its maker keeps the value, as made_once
    // does; a plain default is one object shared between calls.
    for (size_t i = 0; i < slots_.size(); ++i) {
        if (values[i]) arguments[slots_[i].name] = values[i];
        else arguments[slots_[i].name] = slots_[i].make_default ? slots_[i].make_default() : slots_[i].default_value;
    }
    return arguments;
}

// With no signature in the spec, the Binder is built from an empty one and refuses any argument.
// The Binder is shared, not copied, between copies of the stored std::function.
py::object make_function(const FunctionSpec &spec, Body body) {
    py::object sig = spec.signature.is_none() ? signature({}) : spec.signature;
    auto binder = std::make_shared<Binder>(spec.qualname.empty() ? spec.name : spec.qualname, sig, spec.lazy_defaults);
    return new_function(spec, [binder, body = std::move(body)](py::args args, py::kwargs kwargs) {
        return body(Args(binder->bind(args, kwargs)));
    });
}

py::object def(py::module_ module, FunctionSpec spec, Body body) {
    // Filled in before the function is made, because new_function reads it for __module__ and to
    // find __globals__.
    if (spec.module.empty()) spec.module = module.attr("__name__").cast<std::string>();
    py::object fn = make_function(spec, std::move(body));
    module.attr(spec.name.c_str()) = fn;
    return fn;
}

// The body receives the call's arguments unbound, as a (*args, **kwargs) wrapper would.
// update_wrapper then overwrites the placeholder attributes with those of `wrapped`, merges in its
// __dict__ and sets __wrapped__, through which inspect finds the signature.
py::object make_wrapper(py::object wrapped, RawBody body) {
    FunctionSpec spec;
    spec.name = py::getattr(wrapped, "__name__", py::str("wrapper")).cast<std::string>();
    py::object fn = new_function(spec, std::move(body));
    fn.cast<Function &>().wrapper = true;
    if (!signature_pending(wrapped)) {
        cached_attr("functools", "update_wrapper")(fn, wrapped);
        return fn;
    }
    // The annotations stay unmade until read, here as on the wrapped function.
    py::list assigned;
    // Copying __annotations__ would read it on the wrapped function and so make it now; the name
    // is left out and a maker that reads it later is installed instead.
    for (py::handle name : cached_attr("functools", "WRAPPER_ASSIGNMENTS"))
        if (!py::str("__annotations__").equal(name)) assigned.append(name);
    cached_attr("functools", "update_wrapper")(fn, wrapped, py::arg("assigned") = py::tuple(assigned));
    fn.cast<Function &>().make_annotations = [wrapped] { return py::object(wrapped.attr("__annotations__")); };
    return fn;
}

// True while either maker is left: reading __signature__ alone does not settle the annotations. A
// wrapper made over a pending function is itself pending, since make_wrapper gives it a maker.
bool signature_pending(py::handle fn) {
    if (!py::isinstance(fn, function_type())) return false;
    const Function &f = py::reinterpret_borrow<py::object>(fn).cast<Function &>();
    return f.shown_signature || f.make_annotations;
}

py::object method_of(const char *kind, py::object fn) {
    if (!py::isinstance(fn, function_type()) || !fn.cast<Function &>().make_annotations) return builtin(kind)(fn);
    Function &f = fn.cast<Function &>();
    // While the flag is set, reading __annotations__ returns the shared, still empty dict instead
    // of making it. It must be cleared on the error path too, or later reads would go on getting
    // the unfilled dict.
    f.being_wrapped = true;
    py::object method;
    try {
        method = builtin(kind)(fn);
    } catch (...) {
        f.being_wrapped = false;
        throw;
    }
    f.being_wrapped = false;
    return method;
}

// The type must match exactly, so a subclass, which may copy differently, does not qualify. An
// instance whose own dict holds one of the copy hooks does not qualify either.
bool is_library_function_copied_by_reference(py::handle obj) {
    if (Py_TYPE(obj.ptr()) != reinterpret_cast<PyTypeObject *>(function_type().ptr())) return false;
    // Looks at the instance dict directly, which avoids running __getattr__ and the makers behind
    // it. The pointer and the items read from it are borrowed.
    PyObject **own = _PyObject_GetDictPtr(obj.ptr());
    if (!own || !*own) return true;
    for (const char *name : {"__deepcopy__", "__reduce_ex__", "__reduce__"})
        if (PyDict_GetItemString(*own, name)) return false;
    return true;
}

// Tells whether `obj` still uses the `published` method: its type must yield that very object
// under `name`, and the instance must not hold an attribute that shadows it. A null `published`
// gives false.
bool keeps_method(py::handle obj, const char *name, py::handle published) {
    if (!published || !py::getattr(py::type::handle_of(obj), name, py::none()).is(published)) return false;
    PyObject **own = _PyObject_GetDictPtr(obj.ptr());
    return !own || !*own || !PyDict_GetItemString(*own, name);
}

bool is_wrapper(py::handle obj) {
    if (!py::isinstance(obj, function_type())) return false;
    return py::reinterpret_borrow<py::object>(obj).cast<Function &>().wrapper;
}

// abstractmethod marks the function with an attribute that ABCMeta reads when the class is made,
// so this must happen before the namespace is turned into a class.
py::object abstract(py::object function) { return cached_attr("abc", "abstractmethod")(function); }

// ---------------------------------------------------------------- classes

py::object method(const char *name, std::function<py::object(py::object, py::args, py::kwargs)> body,
                  const char *doc) {
    FunctionSpec spec;
    spec.name = name;
    if (doc) spec.doc = doc;
    // Splits the instance off the positional arguments and passes on the rest unbound. No
    // signature is involved, so the body has to check the number and names of its arguments
    // itself.
    return new_function(spec, [body = std::move(body)](py::args args, py::kwargs kwargs) {
        if (args.empty()) raise_type_error("method called without its instance");
        py::object self = args[0];
        py::tuple rest(args.size() - 1);
        for (size_t i = 1; i < args.size(); ++i) rest[i - 1] = args[i];
        return body(self, py::args(rest), kwargs);
    });
}

py::object method(FunctionSpec spec, Body body) { return make_function(spec, std::move(body)); }

py::object property(std::function<py::object(py::object)> getter, const char *doc) {
    FunctionSpec spec;
    spec.name = "fget";
    py::object fget = new_function(spec, [getter = std::move(getter)](py::args args, py::kwargs) {
        return getter(args[0]);
    });
    return builtin("property")(fget, py::none(), py::none(), doc ? py::object(py::str(doc)) : py::object(py::none()));
}

py::object make_enum(py::module_ module, const char *name,
                     const std::vector<std::pair<std::string, py::object>> &members, const char *base,
                     const char *doc) {
    py::list items;
    for (const auto &[key, value] : members) items.append(py::make_tuple(key, value));
    // The module and qualified name are given explicitly because enum's functional form would
    // otherwise guess the module from the calling frame, and pickle finds members through these
    // names.
    py::object cls = import("enum").attr(base)(name, items, py::arg("module") = module.attr("__name__"),
                                               py::arg("qualname") = name);
    if (doc) cls.attr("__doc__") = doc;
    module.attr(name) = cls;
    return cls;
}

// Builds a dataclass and publishes it in the module. Field order is kept and matters: dataclasses
// refuses a field without a default after one that has a default.
py::object make_record(py::module_ module, const RecordSpec &spec) {
    py::module_ dataclasses = import("dataclasses");
    py::object any = cached_attr("typing", "Any");
    py::list fields;
    for (const Field &f : spec.fields) {
        py::object type = f.type.is_none() ? any : f.type;
        // A factory, or the empty-list flag, takes precedence over a plain default. Lists go
        // through a factory because dataclasses refuses a list as a default; each record thus gets
        // a list of its own.
        if (f.default_empty_list || !f.default_factory.is_none()) {
            py::object factory = f.default_factory.is_none() ? builtin("list") : f.default_factory;
            fields.append(py::make_tuple(f.name, type, dataclasses.attr("field")(py::arg("default_factory") = factory)));
        } else if (!f.default_value.is(no_default())) {
            fields.append(py::make_tuple(f.name, type, dataclasses.attr("field")(py::arg("default") = f.default_value)));
        } else {
            fields.append(py::make_tuple(f.name, type));
        }
    }
    // The spec's namespace is copied, so the spec stays unchanged. The module, qualified name and
    // doc are written afterwards and win over entries of the same name.
    py::dict ns;
    for (auto item : spec.namespace_) ns[item.first] = item.second;
    ns["__module__"] = module.attr("__name__");
    ns["__qualname__"] = spec.name;
    if (spec.doc) ns["__doc__"] = spec.doc;
    py::object cls = dataclasses.attr("make_dataclass")(spec.name, fields, py::arg("bases") = spec.bases,
                                                         py::arg("namespace") = ns, py::arg("frozen") = spec.frozen,
                                                         py::arg("eq") = spec.eq);
    module.attr(spec.name.c_str()) = cls;
    return cls;
}

namespace {
// A descriptor with only __get__, put in a class in place of a value that is not made yet. Reading
// the attribute through the class or an instance makes the value and stores it over this holder.
struct LazyAttribute {
    std::string name;
    std::function<py::object()> make;
    py::object home;  // the class that holds the attribute
};

py::object &lazy_attribute_type() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage
        .call_once_and_store_result([] {
            py::module_ home = py::module_::import("ruko");
            py::class_<LazyAttribute> cls(home, "_LazyAttribute");
            // Reached only while the attribute is still unmade: the value replaces this holder.
            cls.def(
                "__get__",
                [](LazyAttribute &lazy, py::object, py::object) -> py::object {
                    // The value is made before the holder is replaced, so if the maker raises, the
                    // next read tries again. It is stored on the class that was given the holder,
                    // so a read through a subclass settles it for the base as well.
                    py::object value = lazy.make();
                    py::object home = lazy.home;
                    py::setattr(home, lazy.name.c_str(), value);
                    return value;
                },
                py::arg("obj"), py::arg("objtype") = py::none());
            return py::object(cls);
        })
        .get_stored();
}

py::object make_with_meta(py::object meta, py::module_ module, const char *name, py::tuple bases, py::dict ns,
                          const char *doc) {
    // These entries are written into the caller's dict, since `ns` refers to the same object. The
    // class takes its own copy of the namespace when it is made, so additions to the dict after
    // that do not reach it.
    ns["__module__"] = module.attr("__name__");
    ns["__qualname__"] = name;
    if (doc) ns["__doc__"] = doc;
    if (bases.empty()) bases = py::make_tuple(builtin("object"));
    // Parameterised generics such as typing.Generic[T, S] are not classes: resolve them to their
    // classes as a class statement does, and keep the originals for typing's introspection.
    py::tuple resolved = cached_attr("types", "resolve_bases")(bases);
    // resolve_bases returns the tuple it was given when there was nothing to resolve, so identity
    // tells whether the originals need keeping.
    if (!resolved.is(bases)) ns["__orig_bases__"] = bases;
    py::object cls = meta(name, resolved, ns);
    module.attr(name) = cls;
    return cls;
}
}  // namespace

py::object make_abc(py::module_ module, const char *name, py::tuple bases, py::dict ns, const char *doc) {
    return make_with_meta(cached_attr("abc", "ABCMeta"), module, name, bases, ns, doc);
}

py::object make_class(py::module_ module, const char *name, py::tuple bases, py::dict ns, const char *doc) {
    return make_with_meta(builtin("type"), module, name, bases, ns, doc);
}

void lazy_class_attribute(py::object cls, const char *name, std::function<py::object()> make) {
    // Registers the holder type first, since py::cast on the next line fails for an unregistered
    // type.
    lazy_attribute_type();
    py::setattr(cls, name, py::cast(LazyAttribute{name, std::move(make), cls}));
}

// ---------------------------------------------------------------- context managers

namespace {
struct ContextManager {
    std::function<py::object()> enter;
    std::function<void(bool)> exit;
};

py::object &context_manager_type() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage
        .call_once_and_store_result([] {
            py::module_ home = py::module_::import("ruko");
            py::class_<ContextManager> cls(home, "_ContextManager");
            cls.def(py::init<>());
            cls.def("__enter__", [](ContextManager &cm) { return cm.enter(); });
            // The exit function learns only whether the block ended with an exception. Returning
            // false lets that exception continue to the caller.
            cls.def("__exit__", [](ContextManager &cm, py::object exc_type, py::object, py::object) {
                cm.exit(!exc_type.is_none());
                return false;
            });
            return py::object(cls);
        })
        .get_stored();
}
}  // namespace

py::object with_open(py::handle path, const char *mode, const std::function<py::object(py::object)> &body) {
    py::object file = import("builtins").attr("open")(path, mode);  // looked up per call, as open(...) is
    py::object result;
    try {
        result = body(file);
    } catch (...) {
        file.attr("close")();
        throw;
    }
    // Outside the try block, so an error from close, such as buffered output that cannot be
    // written, reaches the caller without a second close.
    file.attr("close")();
    return result;
}

py::object context_manager(std::function<py::object()> enter, std::function<void(bool)> exit) {
    py::object cm = context_manager_type()();
    auto &state = cm.cast<ContextManager &>();
    state.enter = std::move(enter);
    state.exit = std::move(exit);
    return cm;
}

// ---------------------------------------------------------------- logging

py::object ordered_dict() { return cached_attr("collections", "OrderedDict")(); }

// `table` must be an OrderedDict, whose order runs from least to most recently used. With capacity
// 2 and entries a, b, a hit on a gives b, a, and adding c then drops b. If `run` throws, no entry
// is added.
py::object lru_memo(py::object table, py::object key, size_t capacity, const std::function<py::object()> &run) {
    if (py::bool_(table.attr("__contains__")(key))) {
        table.attr("move_to_end")(key);
        return table[key];
    }
    py::object result = run();
    table[key] = result;
    // At most one entry goes per insertion, which is enough for a table that started within its
    // capacity. With capacity 0 the new entry itself is dropped, but the result is still returned.
    if (py::len(table) > capacity) table.attr("popitem")(py::arg("last") = false);
    return result;
}

py::object logger(const std::string &name) { return cached_attr("logging", "getLogger")(name); }

// ---------------------------------------------------------------- module tree

py::module_ submodule(py::module_ root, const std::string &dotted) {
    // Walks the dotted path from `root`, reusing child modules that exist and creating the others:
    // for "a.b" it finds or makes a, turns it into a package, then does the same lookup for b and
    // returns it.
    py::module_ current = root;
    size_t start = 0;
    while (true) {
        size_t dot = dotted.find('.', start);
        std::string part = dotted.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        py::module_ child;
        if (py::hasattr(current, part.c_str()) && py::isinstance<py::module_>(current.attr(part.c_str()))) {
            child = current.attr(part.c_str()).cast<py::module_>();
        } else {
            child = current.def_submodule(part.c_str());
            // A plain module names its parent as __package__, so relative imports start from
            // there. If the path goes on below this module, the package step further down changes
            // it to the module's own name.
            child.attr("__package__") = current.attr("__name__");
        }
        if (dot == std::string::npos) return child;
        // A module with children is a package.
        if (!py::hasattr(child, "__path__")) {
            child.attr("__path__") = py::list();
            child.attr("__package__") = child.attr("__name__");
        }
        current = child;
        start = dot + 1;
    }
}

void set_all(py::module_ module, const std::vector<std::string> &names) {
    py::list all;
    for (const auto &n : names) all.append(n);
    module.attr("__all__") = all;
}

// ---------------------------------------------------------------- class builder

FunctionSpec ClassBuilder::spec(const std::string &name, const char *doc) const {
    FunctionSpec s;
    s.name = name;
    s.module = module;
    s.qualname = owner + "." + name;
    if (doc) s.doc = doc;
    return s;
}

py::object ClassBuilder::method(const std::string &name, std::vector<Param> params, Body body, const char *doc,
                                py::object returns) {
    FunctionSpec s = spec(name, doc);
    // The instance becomes an ordinary named parameter, so the body reads it as "self" and callers
    // of this builder leave it out of `params`.
    params.insert(params.begin(), Param{"self"});
    set_signature(s, params, std::move(returns));
    py::object function = make_function(s, std::move(body));
    ns[name.c_str()] = function;
    return function;
}

py::object ClassBuilder::class_method(const std::string &name, std::vector<Param> params, Body body, const char *doc,
                                      py::object returns, py::object decorator) {
    FunctionSpec s = spec(name, doc);
    params.insert(params.begin(), Param{"cls"});
    set_signature(s, params, std::move(returns));
    py::object function = make_function(s, std::move(body));
    // The decorator gets the plain function and classmethod goes around its result. The function
    // returned to the caller is the undecorated one, not what the class holds.
    py::object decorated = decorator.is_none() ? function : decorator(function);
    ns[name.c_str()] = method_of("classmethod", decorated);
    return function;
}

py::object ClassBuilder::static_method(const std::string &name, std::vector<Param> params, Body body,
                                       const char *doc, py::object returns) {
    FunctionSpec s = spec(name, doc);
    set_signature(s, params, std::move(returns));
    py::object function = make_function(s, std::move(body));
    ns[name.c_str()] = method_of("staticmethod", function);
    return function;
}

py::object ClassBuilder::abstract_method(const std::string &name, std::vector<Param> params, Body body,
                                         const char *doc) {
    py::object function = abstract(method(name, std::move(params), std::move(body), doc));
    ns[name.c_str()] = function;
    return function;
}

py::object ClassBuilder::getter(const std::string &name, std::function<py::object(py::object)> get, const char *doc) {
    FunctionSpec s = spec(name, doc);
    // This signature is for display: the function is a raw one without a Binder, so the body
    // checks the number of arguments itself.
    s.signature = signature({{"self"}});
    return make_raw_function(s, [get = std::move(get)](py::args args, py::kwargs) -> py::object {
        if (args.size() != 1) raise_type_error(std::string("property getter takes the instance only"));
        return get(args[0]);
    });
}

void ClassBuilder::property(const std::string &name, std::function<py::object(py::object)> get, const char *doc) {
    ns[name.c_str()] = builtin("property")(getter(name, std::move(get), doc), py::none(), py::none(),
                                           doc ? py::object(py::str(doc)) : py::object(py::none()));
}

void ClassBuilder::settable(const std::string &name, std::function<py::object(py::object)> get,
                            std::function<void(py::object, py::object)> set, const char *doc) {
    FunctionSpec s = spec(name, nullptr);
    s.signature = signature({{"self"}, {"value"}});
    py::object fset = make_raw_function(s, [set = std::move(set)](py::args args, py::kwargs) -> py::object {
        if (args.size() != 2) raise_type_error("property setter takes the instance and a value");
        set(args[0], args[1]);
        return py::none();
    });
    ns[name.c_str()] = builtin("property")(getter(name, std::move(get), doc), fset, py::none(),
                                           doc ? py::object(py::str(doc)) : py::object(py::none()));
}

py::object ClassBuilder::make_class(py::module_ m, py::tuple bases, const char *doc) {
    return support::make_class(m, owner.c_str(), bases, ns, doc);
}

py::object ClassBuilder::make_abc(py::module_ m, py::tuple bases, const char *doc) {
    return support::make_abc(m, owner.c_str(), bases, ns, doc);
}

// Makes a generic class without making its real parameterised bases yet. `stand_in` supplies the
// bases that the class inherits from, and `generic_bases` runs on the first read of
// __orig_bases__.
py::object ClassBuilder::make_abc(py::module_ m, py::tuple stand_in, const char *doc,
                                  std::function<py::tuple()> generic_bases) {
    py::tuple bases = cached_attr("types", "resolve_bases")(stand_in);
    // typing reads __orig_bases__ while it makes the class: bases without type parameters, and
    // without the Generic that resolving added, leave no parameter open.
    py::list placeholder;
    for (py::handle base : bases)
        if (!base.is(typing("Generic"))) placeholder.append(base);
    // The bases passed on are already resolved, so make_with_meta finds nothing to resolve and
    // leaves this entry in place. Once the class exists, the lazy attribute takes its place.
    ns["__orig_bases__"] = py::tuple(placeholder);
    py::object cls = support::make_abc(m, owner.c_str(), bases, ns, doc);
    lazy_class_attribute(cls, "__orig_bases__", [generic_bases = std::move(generic_bases)] {
        return py::object(generic_bases());
    });
    return cls;
}

}  // namespace ruko::support

namespace ruko::support {
// Registers an import hook that creates `package.name` when it is first imported and lets
// `publish` fill it. One object acts as both finder and loader. It goes at the end of
// sys.meta_path, so it is asked only for modules that the finders before it did not supply.
void lazy_submodule(py::module_ package, const std::string &name, std::function<void(py::module_)> publish) {
    const std::string dotted = package.attr("__name__").cast<std::string>() + "." + name;
    ClassBuilder c("ruko.support", "_LazyModuleFinder");
    c.method("find_spec", {{"fullname"}, {"path", py::none()}, {"target", py::none()}},
             [dotted](const Args &a) -> py::object {
                 // None tells the import system to go on to the next finder; this one answers for
                 // a single full name.
                 if (!a["fullname"].equal(py::str(dotted))) return py::none();
                 return cached_attr("importlib.util", "spec_from_loader")(a["fullname"], a["self"]);
             });
    // Returning None asks the import system to create the module object in its usual way;
    // exec_module then receives it.
    c.method("create_module", {{"spec"}}, [](const Args &) { return py::none(); });
    c.method("exec_module", {{"module"}}, [publish = std::move(publish)](const Args &a) {
        publish(py::reinterpret_borrow<py::module_>(a["module"]));
        return py::none();
    });
    c.ns["__module__"] = "ruko";
    // The class is made with type directly because make_class would also publish it as an
    // attribute of a module.
    py::object finder_class = builtin("type")("_LazyModuleFinder", py::make_tuple(builtin("object")), c.ns);
    import("sys").attr("meta_path").attr("append")(finder_class());
}
}  // namespace ruko::support

namespace ruko::support {

LazyName imported(std::string name, std::string module, std::string attr) {
    return {std::move(name), [module = std::move(module), attr = std::move(attr)]() -> py::object {
                // Runs when the name is first used, not when the table is built. An empty `attr`
                // stands for the module itself.
                py::object found = py::module_::import(module.c_str());
                return attr.empty() ? found : py::object(found.attr(attr.c_str()));
            }};
}

// Gives the module a __getattr__, which Python calls only for names missing from its dict. A
// resolved name is stored in the module, so later reads skip this function; if resolving throws,
// nothing is stored and the next read tries again. With duplicate names in the table the first
// entry is used.
void lazy_names(py::module_ module, std::vector<LazyName> names) {
    std::string module_name = module.attr("__name__").cast<std::string>();
    // Shared by __getattr__ and __dir__, both of which outlive this call.
    auto table = std::make_shared<std::vector<LazyName>>(std::move(names));
    py::handle weak_home = module;  // the module outlives its own functions
    def(module, {"__getattr__", module_name, "", "Binds a name on its first use.", signature({{"name"}})},
        [table, weak_home, module_name](const Args &a) -> py::object {
            py::object name = a["name"];
            for (const LazyName &lazy : *table) {
                if (!py::str(lazy.name).equal(name)) continue;
                py::object value = lazy.resolve();
                py::setattr(weak_home, name, value);
                return value;
            }
            raise(PyExc_AttributeError,
                  "module '" + module_name + "' has no attribute '" + py::str(name).cast<std::string>() + "'");
        });
    def(module, {"__dir__", module_name, "", "The module's names, those bound on first use included.", signature({})},
        [table, weak_home](const Args &) -> py::object {
            // A set, because a name that has been resolved is both in the module's dict and in the
            // table. Listing the names resolves none of them.
            py::set all(weak_home.attr("__dict__").attr("keys")());
            for (const LazyName &lazy : *table) all.add(py::str(lazy.name));
            return builtin("sorted")(all);
        });
}

}  // namespace ruko::support
