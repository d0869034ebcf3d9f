"""Fails when C++ code of the binding layer uses a raw C-API result unchecked.

A null object or an ignored -1 from the C API is a crash or a lost error waiting for the
wrong input. The rules, over ruko/**/*.cpp and *.h:

- an object-returning C-API call (PyNumber_*, PyObject_GetAttr, ...) must be the argument
  of `checked(...)`, or be assigned to a pointer that is tested for null right after;
- `reinterpret_steal<...>(Py...(...))` wraps a result that may be null: use `checked`;
- a C-API call that reports failure as -1 (PyDict_SetItem, PyObject_RichCompareBool, ...)
  must not have its result thrown away;
- a conversion that reports failure as a marker value plus a pending error (PyLong_AsLong,
  PyFloat_AsDouble, PyUnicode_AsUTF8AndSize, ...) must be followed by a PyErr_Occurred() or
  null test, else the error leaks into whatever runs next;
- `array_t::ensure` / `array::ensure` return a null array on failure: only the helpers in
  ruko/support/arrays.* call them (use `as_contiguous` / `as_c_contiguous`).

A line may opt out with a comment `// unchecked-ok: <reason>`.
Usage: python tools/check_native_boundary.py [root]; exit status 1 lists the findings.
"""

import pathlib
import re
import sys

OPT_OUT = "unchecked-ok:"
ENSURE_HOME = {"ruko/support/arrays.h", "ruko/support/arrays.cpp"}

# Calls that return a new or borrowed object, null on failure.
OBJECT_CALLS = re.compile(
    r"\b(PyNumber_\w+|PyObject_(?:GetAttr\w*|GenericGetAttr|Call\w*|Vectorcall\w*|Str|Repr|ASCII|RichCompare|"
    r"GetItem|GetIter|Format|Type|Dir)|PySequence_(?:GetItem|GetSlice|List|Tuple|Fast|Concat|Repeat)|"
    r"PyMapping_(?:Keys|Values|Items|GetItemString)|PyUnicode_(?:From\w+|InternFromString|AsUTF8String|"
    r"AsEncodedString|Concat|Join|Split|Format|Substring)|PyLong_From\w+|PyFloat_From\w+|PyBool_FromLong|"
    r"PyBytes_From\w+|PyTuple_(?:New|Pack|GetSlice)|PyList_(?:New|GetSlice|AsTuple)|"
    r"PyDict_(?:New|Copy|Keys|Values|Items|GetItemWithError)|PySet_New|PyFrozenSet_New|PyImport_\w+|"
    r"PyErr_NewException\w*|PyIter_Next|PyEval_GetBuiltins|PySlice_New)\s*\("
)
# Calls that return -1 on failure.
STATUS_CALLS = re.compile(
    r"\b(PyDict_(?:SetItem\w*|DelItem\w*|Update|Merge\w*|Contains)|PyObject_(?:SetAttr\w*|GenericSetAttr|"
    r"DelAttr\w*|SetItem|DelItem|RichCompareBool|IsTrue|Not|IsInstance|IsSubclass|HasAttrWithError)|"
    r"PyList_(?:Append|Insert|SetItem|SetSlice|Reverse|Sort)|PySequence_(?:SetItem|DelItem|SetSlice|DelSlice|"
    r"Contains|Index|Count)|PySet_(?:Add|Discard|Contains|Clear)|PyModule_Add\w*|PyType_Ready)\s*\("
)
# Calls whose failure is a marker value (-1, -1.0, NULL) plus a pending error: the code after them
# must look at PyErr_Occurred() (or test the pointer), else the error leaks into later calls.
VALUE_CALLS = re.compile(
    r"\b(PyLong_As\w+|PyFloat_AsDouble|PyNumber_AsSsize_t|PyUnicode_AsUTF8(?:AndSize)?|PyBytes_AsString\w*)\s*\("
)
STEAL_RAW = re.compile(r"reinterpret_steal\s*<[^;]*?>\s*\(\s*Py[A-Z]\w*\s*\(")
ENSURE = re.compile(r"(?:array_t\s*<[^;]*?>|array|Contiguous\s*<[^;]*?>|Doubles)\s*::\s*ensure\s*\(")
ASSIGNED = re.compile(r"(?:PyObject|auto)\s*\*\s*(?:const\s+)?(\w+)\s*=\s*$|(\w+)\s*=\s*$")


def blank(text):
    """The text with comments and string/char literals blanked (offsets and lines kept)."""
    out = list(text)
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            j += 1
            i += 1  # keep the quotes themselves
            j -= 1
        else:
            i += 1
            continue
        for k in range(i, min(j, n)):
            if out[k] != "\n":
                out[k] = " "
        i = j + 1
    return "".join(out)


def preceding(code, start):
    """The code before `start` on the same statement, trailing blanks removed."""
    begin = max(code.rfind(";", 0, start), code.rfind("{", 0, start), code.rfind("}", 0, start)) + 1
    return code[begin:start].rstrip()


def null_tested(code, name, end):
    """Whether `name` is tested for null (or passed to checked) in the code right after `end`."""
    after = code[end:end + 400]
    n = re.escape(name)
    return re.search(rf"!\s*{n}\b|\b{n}\s*[!=]=\s*nullptr|\bif\s*\(\s*{n}\s*\)|checked\s*\(\s*{n}\b|\b{n}\s*\?",
                     after) is not None


def findings(path, rel, text):
    code = blank(text)
    lines = text.splitlines()
    result = []

    def report(offset, message):
        line = code.count("\n", 0, offset)
        if OPT_OUT in lines[line]:
            return
        result.append(f"{rel}:{line + 1}: {message}: {lines[line].strip()}")

    for m in STEAL_RAW.finditer(code):
        report(m.start(), "raw C-API result wrapped with reinterpret_steal; use support::checked")
    if rel not in ENSURE_HOME:
        for m in ENSURE.finditer(code):
            report(m.start(), "array ensure returns a null array on failure; use support::as_contiguous")
    for m in OBJECT_CALLS.finditer(code):
        before = preceding(code, m.start())
        if re.search(r"checked\s*\(\s*$", before):
            continue
        if re.search(r"\bif\s*\(\s*(?:PyObject|auto)\s*\*\s*\w+\s*=$", before):
            continue  # `if (PyObject *x = ...)` tests it
        assigned = ASSIGNED.search(before)
        if assigned and null_tested(code, assigned.group(1) or assigned.group(2), m.end()):
            continue
        report(m.start(), f"result of {m.group(1)} used without support::checked or a null test")
    for m in VALUE_CALLS.finditer(code):
        before = preceding(code, m.start())
        assigned = ASSIGNED.search(before)
        if "PyErr_Occurred" in code[m.end():m.end() + 300]:
            continue
        if assigned and null_tested(code, assigned.group(1) or assigned.group(2), m.end()):
            continue
        report(m.start(), f"result of {m.group(1)} used without testing PyErr_Occurred()")
    for m in STATUS_CALLS.finditer(code):
        before = preceding(code, m.start())
        if before == "" or before.endswith(")") or re.search(r"\belse$|\(void\)$", before):
            report(m.start(), f"result of {m.group(1)} (-1 on failure) is thrown away")
    return result


def main(root):
    root = pathlib.Path(root)
    found = []
    for path in sorted(root.glob("ruko/**/*")):
        if path.suffix in {".cpp", ".h"}:
            rel = path.relative_to(root).as_posix()
            found += findings(path, rel, path.read_text(encoding="utf-8"))
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} unchecked C-API use(s); see tools/check_native_boundary.py", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent))
