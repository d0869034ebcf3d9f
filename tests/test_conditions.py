"""The native condition evaluator against pandas' own evaluation of the same texts."""
import operator
import random
import re

import numpy as np
import pandas as pd
import pytest

from ruko.datasets.pandas.conditions import ConditionEvaluator, condition_columns, evaluate_condition

TEXTS = ["Poland", "New York", "and", "band", "it's", 'say "hi"', "1e-05", "", " ", "x\\y", "Zürich"]


def random_frame(seed, rows=300):
    rng = np.random.default_rng(seed)
    num = rng.normal(0, 10, rows).round(2)
    num[rng.random(rows) < 0.1] = np.nan
    text = rng.choice(np.array(TEXTS + [None], dtype=object), rows)
    return pd.DataFrame(
        {
            "num": num,
            "int": rng.integers(-5, 6, rows),
            "flag": rng.random(rows) < 0.5,
            "city name": text,
            "cat": pd.Categorical(rng.choice(["lo", "mid", "hi", None], rows)),
            "small": rng.random(rows) * 1e-4,
            "f32": rng.normal(0, 1, rows).astype(np.float32),
        }
    )


def random_clause(rnd, df):
    column = rnd.choice(list(df.columns))
    name = f"`{column}`"
    series = df[column]
    if column in ("city name", "cat"):
        pool = [v for v in series.dropna().unique().tolist()] + ["missing value"]
        value = rnd.choice(pool)
        kind = rnd.random()
        if kind < 0.2:
            items = rnd.sample(pool, min(3, len(pool)))
            return f"{name} {rnd.choice(['in', 'not in'])} {items!r}"
        op = rnd.choice(["==", "!="] if column == "cat" else ["==", "!=", "<", "<=", ">", ">="])
        return f"{name} {op} {value!r}"
    if column == "flag":
        return rnd.choice([name, f"{name} == {rnd.choice([True, False])}", f"not {name}"])
    if column == "int":
        value = rnd.choice([rnd.randint(-6, 6), float(rnd.randint(-6, 6)) + 0.5])
    elif column == "small":
        value = rnd.choice([1e-05, 5e-05, 0.0001, 2.5e-05])
    else:
        value = round(rnd.uniform(-20, 20), rnd.choice([0, 1, 2]))
    op = rnd.choice(["==", "!=", "<", "<=", ">", ">="])
    form = rnd.random()
    if form < 0.15:
        low, high = sorted([value, value + abs(value) + 1])
        return f"{low!r} {rnd.choice(['<', '<='])} {name} {rnd.choice(['<', '<='])} {high!r}"
    if form < 0.25:
        return f"{value!r} {op} {name}"
    if form < 0.35:
        items = [value, value + 1, -value]
        return f"{name} {rnd.choice(['in', 'not in'])} {items!r}"
    return f"{name} {op} {value!r}"


def random_condition(rnd, df, depth=0):
    roll = rnd.random()
    if depth < 2 and roll < 0.35:
        joiner = rnd.choice([" and ", " or ", " & ", " | "])
        parts = [random_condition(rnd, df, depth + 1) for _ in range(rnd.randint(2, 3))]
        return "(" + joiner.join(parts) + ")"
    if depth < 2 and roll < 0.45:
        return "not " + random_condition(rnd, df, depth + 1)
    return random_clause(rnd, df)


@pytest.mark.parametrize("seed", range(12))
def test_random_conditions_select_the_rows_pandas_selects(seed):
    df = random_frame(seed)
    rnd = random.Random(seed)
    evaluator = ConditionEvaluator(df)
    for _ in range(40):
        text = random_condition(rnd, df)
        expected = df.query(text).index.to_numpy()
        got = np.flatnonzero(evaluate_condition(df, text))
        np.testing.assert_array_equal(got, expected, err_msg=text)
        # The cached evaluator agrees, on a first and on a repeated call.
        for _ in range(2):
            np.testing.assert_array_equal(np.flatnonzero(evaluator.mask(text)), expected, err_msg=text)


@pytest.fixture
def small():
    return pd.DataFrame(
        {
            "age": [20.0, 25.5, 30.0, np.nan, 40.0, 41.0],
            "country": ["Poland", "New York", None, "and", "it's", 'say "hi"'],
            "gender": [1, 0, 1, 0, 1, 1],
            "rate": [1e-05, 2e-05, 1e-06, np.nan, 0.5, 1e-05],
            "n": pd.array([1, None, 3, 4, None, 6], dtype="Int64"),
        }
    )


# "!=" between a column holding pandas' NA and a value (not a column, not a text): pandas leaves
# the missing rows out, the evaluator keeps them, as for NaN; pandas writes that as "not in".
NE_VALUE_ON_NA = re.compile(r"(`[ifbn]`) != ([-\w.]+)")


@pytest.mark.parametrize(
    "text, rows",
    [
        ("25.5 < `age` <= 40.0", [2, 4]),
        ("`age` > 25 and `age` <= 40", [1, 2, 4]),
        ("`country` == 'Poland'", [0]),
        ('`country` == "New York"', [1]),
        ("`country` == 'and'", [3]),
        ("`country` == 'it\\'s'", [4]),
        ('`country` == "it\'s"', [4]),
        ("`country` == 'say \"hi\"'", [5]),
        ("`country` != 'Poland'", [1, 2, 3, 4, 5]),
        ("not `country` == 'Poland'", [1, 2, 3, 4, 5]),
        ("`age` != 30.0", [0, 1, 3, 4, 5]),
        ("not `age` > 25", [0, 3]),
        ("`rate` == 1e-05", [0, 5]),
        ("`rate` <= 1e-05", [0, 2, 5]),
        ("`gender` == 1 and `age` > 8", [0, 2, 4, 5]),
        ("gender == 1 and not age > 30", [0, 2]),
        ("`gender` in [0]", [1, 3]),
        ("`country` in ('Poland', 'and')", [0, 3]),
        ("`country` not in ['Poland', 'and']", [1, 2, 4, 5]),
        ("(`gender` == 0 or `age` >= 41) and `country` != 'and'", [1, 5]),
        ("`age` > -1.5e1", [0, 1, 2, 4, 5]),
        ("`n` > 2", [2, 3, 5]),
        ("`n` != 3", [0, 1, 3, 4, 5]),  # a missing value is unequal to 3, as NaN is
        ("not `n` > 2", [0]),
    ],
)
def test_condition_forms(small, text, rows):
    assert np.flatnonzero(evaluate_condition(small, text)).tolist() == rows


@pytest.mark.parametrize(
    "text",
    [
        "25.5 < `age` <= 40.0",
        "`country` == 'Poland'",
        "`country` != 'Poland'",
        "`rate` == 1e-05",
        "`gender` in [0]",
        "(`gender` == 0 or `age` >= 41) and `country` != 'and'",
        "`n` > 2",
        "not `age` > 25",
        "`n` != 3",
        "`gender` == 1 < 2",
        "`gender` == 1 > 2",
        "~(`age` > 25)",
    ],
)
def test_condition_forms_agree_with_pandas(small, text):
    expected = small.query(NE_VALUE_ON_NA.sub(r"(not \1 in [\2])", text)).index.tolist()
    assert np.flatnonzero(evaluate_condition(small, text)).tolist() == expected


def test_nan_and_inf_constants(small):
    assert not evaluate_condition(small, "`age` == nan").any()
    assert evaluate_condition(small, "`age` != NaN").all()
    assert np.flatnonzero(evaluate_condition(small, "`age` < inf")).tolist() == [0, 1, 2, 4, 5]


@pytest.mark.parametrize(
    "text, message",
    [
        ("", "empty condition"),
        ("`age` >", "unexpected end"),
        ("`age` = 3", 'Unknown operator "="'),
        ("`age` ~ 3", 'Unknown operator "~"'),
        ("`age` + 1 > 3", 'Unknown operator "+"'),
        ("`age` > 3 and", "unexpected end"),
        ("`country` == 'Poland", "unterminated text"),
        ("`age > 3", "unterminated back quote"),
        ("__import__('os').system('true')", "unexpected ("),
        ("`age` in 3", "needs a list"),
        ("(`age` > 3", "unexpected end"),
        ("3 > 2 > 1 extra", "unexpected extra"),
        ("`age` > 1x", "invalid number"),
        ("~`age` > 3", '"~" negates a condition in parentheses'),
    ],
)
def test_text_outside_the_grammar_raises_value_error(small, text, message):
    with pytest.raises(ValueError, match=None) as info:
        evaluate_condition(small, text)
    assert message in str(info.value)


@pytest.mark.parametrize(
    "text, shown",
    [
        ('`country` == "a\x00b" "q', "Invalid condition '`country` == \"a\\x00b\" \"q': unterminated text at position 19"),
        ('`age` >\x00 1', "Invalid condition '`age` >\\x00 1': unexpected \\x00 at position 7"),
    ],
)
def test_errors_quote_the_whole_condition_past_a_nul(small, text, shown):
    with pytest.raises(ValueError) as info:
        evaluate_condition(small, text)
    assert str(info.value) == shown


# A doubled back quote inside a back-quoted name stands for one back quote of the column name.
@pytest.mark.parametrize(
    "text, names, rows",
    [
        ("`a``b` == 1", ["a`b"], [0, 2]),
        ("`a``b` == 1 and `c``` > 0", ["a`b", "c`"], [2]),
        ("```x` != 'y'", ["`x"], [1, 2]),
        ("`a``b` == 1 or `a` == 5 or `b` == 'and `a`'", ["a`b", "a", "b"], [0, 2]),
        ("`a``b` in [1] and ` ``` == 'q'", ["a`b", " `"], [0]),
    ],
)
def test_doubled_back_quotes_name_one_back_quote(text, names, rows):
    frame = pd.DataFrame({"a`b": [1, 2, 1], "c`": [0, 1, 2], "`x": ["y", "z", "w"], "a": [0, 0, 0],
                          "b": ["", "", ""], " `": ["q", "r", "s"]})
    assert condition_columns(text) == names
    assert np.flatnonzero(evaluate_condition(frame, text)).tolist() == rows


@pytest.mark.parametrize(
    "text, message",
    [
        ("`a``b == 1", "unterminated back quote at position 0"),
        ("`a`b` == 1", "unterminated back quote at position 4"),
        ("`` == 1", "empty column name"),
    ],
)
def test_broken_back_quotes_raise_value_error(text, message):
    with pytest.raises(ValueError) as info:
        condition_columns(text)
    assert message in str(info.value)


def test_unknown_column_is_pandas_undefined_name(small):
    with pytest.raises(NameError, match="'missing' is not defined") as info:
        evaluate_condition(small, "`missing` > 1")
    assert isinstance(info.value, pd.errors.UndefinedVariableError)


@pytest.mark.parametrize(
    "text",
    ["`age` < 'x'", "`country` > 3", "`age`"],
)
def test_comparisons_the_values_do_not_allow_raise_type_error(small, text):
    with pytest.raises(TypeError):
        evaluate_condition(small, text)


def test_categorical_semantics():
    df = pd.DataFrame(
        {
            "u": pd.Categorical(["a", "b", None, "c"]),
            "o": pd.Categorical(["lo", "hi", "mid", None], categories=["lo", "mid", "hi"], ordered=True),
        }
    )
    for text in ["`u` == 'a'", "`u` != 'a'", "`u` in ['a', 'c']", "`o` > 'lo'", "`o` <= 'mid'", "`o` != 'hi'"]:
        assert np.flatnonzero(evaluate_condition(df, text)).tolist() == df.query(text).index.tolist(), text
    with pytest.raises(TypeError, match="unordered"):
        evaluate_condition(df, "`u` < 'b'")


def test_column_against_column():
    df = pd.DataFrame({"a": [1, 5, 3, np.nan], "b": [2, 4, 3, 1], "s": ["x", "y", None, "x"], "t": ["x", "z", "q", None]})
    for text in ["`a` > `b`", "`a` <= `b`", "`a` != `b`", "`s` == `t`", "`s` != `t`"]:
        assert np.flatnonzero(evaluate_condition(df, text)).tolist() == df.query(text).index.tolist(), text


def test_empty_table():
    df = pd.DataFrame({"a": pd.Series([], dtype=float), "s": pd.Series([], dtype=object)})
    assert evaluate_condition(df, "`a` > 1 and `s` == 'x'").shape == (0,)


def test_condition_columns_lists_names_in_text_order():
    assert condition_columns("`b c` > 1 and a == 'x' or `b c` < 0") == ["b c", "a"]
    with pytest.raises(ValueError):
        condition_columns("a >")


def test_evaluator_caches_clauses_and_conditions(small):
    evaluator = ConditionEvaluator(small)
    evaluator.mask("`age` > 25 and `gender` == 1")
    evaluator.mask("`gender` == 1 and `country` != 'and'")
    info = evaluator.cache_info()
    assert info["conditions"] == 2
    assert info["clauses"] == 3  # the shared clause is evaluated once
    assert info["columns"] == 3
    assert evaluator.count("`gender` == 1") == 4
    evaluator.clear()
    assert evaluator.cache_info()["clauses"] == 0
    assert evaluator.count("`gender` == 1") == 4


def test_evaluator_results_are_independent_arrays(small):
    evaluator = ConditionEvaluator(small)
    first = evaluator.mask("`gender` == 1")
    first[:] = False
    assert evaluator.mask("`gender` == 1").sum() == 4


def test_object_columns_with_mixed_values_and_missing_markers():
    values = ["a", 1, 1.0, None, np.nan, pd.NA, "b", True, "a", 2.5, "1"]
    df = pd.DataFrame({"o": pd.Series(values, dtype=object)})
    for text in ["`o` == 'a'", "`o` != 'a'", "`o` == 1", "`o` != 1", "`o` in [2.5, 'b']", "`o` not in ['1']", "`o` == True"]:
        expected = np.flatnonzero(df["o"].isin([]) | df.eval(text).fillna(False).astype(bool)).tolist()
        assert np.flatnonzero(evaluate_condition(df, text)).tolist() == expected, text
    strings = pd.DataFrame({"s": pd.array(["x", None, "y", "x"], dtype="string")})
    assert np.flatnonzero(evaluate_condition(strings, "`s` == 'x'")).tolist() == [0, 3]
    assert np.flatnonzero(evaluate_condition(strings, "`s` != 'x'")).tolist() == [1, 2]


# Texts that differ only after a NUL, with a missing value, in each dtype that holds texts.
NUL_TEXTS = ["k\x00a", "k\x00b", "x", "k", None, "k\x00a"]
NUL_COLUMNS = {
    "string": ("string", False),
    "string, NaN for missing": (pd.StringDtype("python", na_value=np.nan), False),
    "object": (object, False),
    "string with NA": ("string", True),
    "object with None": (object, True),
}
# Each condition: Python's own test of a text, and whether it selects a missing value.
NUL_CONDITIONS = {
    '`h` == "k\\x00b"': (lambda v: v == "k\x00b", False),
    '`h` != "k\\x00b"': (lambda v: v != "k\x00b", True),
    '`h` in ["k\x00a"]': (lambda v: v in ["k\x00a"], False),
    'not `h` in ["k\x00a", "x"]': (lambda v: v not in ["k\x00a", "x"], True),
    '`h` < "k\\x00b"': (lambda v: v < "k\x00b", False),
}


@pytest.mark.parametrize("condition", NUL_CONDITIONS)
@pytest.mark.parametrize("column", NUL_COLUMNS)
def test_texts_that_differ_after_a_nul_stay_apart(column, condition):
    dtype, with_missing = NUL_COLUMNS[column]
    values = [v for v in NUL_TEXTS if with_missing or v is not None] * 3
    df = pd.DataFrame({"h": pd.array(values, dtype=dtype)})
    holds, missing_selected = NUL_CONDITIONS[condition]
    expected = [i for i, v in enumerate(values) if (missing_selected if v is None else holds(v))]
    assert np.flatnonzero(evaluate_condition(df, condition)).tolist() == expected
    assert np.flatnonzero(ConditionEvaluator(df).mask(condition)).tolist() == expected


def test_long_object_column_read_on_several_threads():
    # Enough rows for several worker ranges; a value first seen late, equal texts held by
    # distinct objects, missing markers, and a number equal to a bool.
    rng = np.random.default_rng(7)
    pool = np.array(["Oslo", "Lima", None, np.nan, 1, True, "".join(["Li", "ma"])], dtype=object)
    cells = pool[rng.integers(0, len(pool), 700_000)]
    cells[650_000] = "late"
    df = pd.DataFrame({"o": cells})
    for text in ["`o` == 'Lima'", "`o` != 'Oslo'", "`o` == 'late'", "`o` in ['late', 'Oslo']", "`o` == 1"]:
        expected = np.flatnonzero(df.eval(text).fillna(False).astype(bool))
        np.testing.assert_array_equal(np.flatnonzero(evaluate_condition(df, text)), expected, err_msg=text)
    # More distinct texts than one-byte codes hold.
    many = pd.DataFrame({"o": np.array([f"t{k}" for k in range(300)], dtype=object)[rng.integers(0, 300, 5000)]})
    for text in ["`o` == 't299'", "`o` in ['t0', 't128', 't255']", "`o` > 't5'"]:
        np.testing.assert_array_equal(evaluate_condition(many, text), many.eval(text).to_numpy(), err_msg=text)


@pytest.mark.parametrize("op", ["==", "!=", "<", "<=", ">", ">="])
@pytest.mark.parametrize("rows", [0, 1, 7, 8, 9, 1003])
def test_float_comparisons_match_numpy(op, rows):
    rng = np.random.default_rng(rows)
    values = rng.choice([0.0, -0.0, 1.5, -2.0, np.nan, np.inf, -np.inf, 1e-05], rows)
    df = pd.DataFrame({"x": values, "y": values.astype(np.float32)})
    for literal in ["0.0", "1.5", "1e-05", "-2", "inf", "-inf", "nan"]:
        expected = df.query(f"x {op} {literal}").index.to_numpy() if literal not in ("inf", "-inf", "nan") else None
        numeric = float(literal)
        reference = {"==": np.equal, "!=": np.not_equal, "<": np.less, "<=": np.less_equal, ">": np.greater,
                     ">=": np.greater_equal}[op]
        got = evaluate_condition(df, f"`x` {op} {literal}")
        np.testing.assert_array_equal(got, reference(values, numeric), err_msg=literal)
        if expected is not None:
            np.testing.assert_array_equal(np.flatnonzero(got), expected)
        np.testing.assert_array_equal(evaluate_condition(df, f"`y` {op} {literal}"),
                                      reference(df["y"].to_numpy(), np.float32(numeric)), err_msg=literal)


def nullable_frame(seed, rows=200):
    rng = np.random.default_rng(seed)
    missing = lambda: rng.random(rows) < 0.2  # noqa: E731
    ints = pd.array(rng.integers(-3, 4, rows), dtype="Int64")
    ints[missing()] = pd.NA
    floats = pd.array(rng.normal(0, 2, rows).round(1), dtype="Float64")
    floats[missing()] = pd.NA
    flags = pd.array(rng.random(rows) < 0.5, dtype="boolean")
    flags[missing()] = pd.NA
    texts = pd.array(rng.choice(["a", "b", "c"], rows), dtype="string")
    texts[missing()] = pd.NA
    days = pd.Series(pd.date_range("2022-01-01", periods=rows, freq="D").as_unit("s"))
    days[missing()] = pd.NaT
    return pd.DataFrame({"i": ints, "f": floats, "b": flags, "s": texts, "d": days,
                         "plain": rng.integers(-3, 4, rows)})


def nullable_clause(rnd):
    column = rnd.choice(["i", "f", "b", "s", "d", "plain"])
    op = rnd.choice(["==", "!=", "<", "<=", ">", ">="])
    if column == "b":
        return rnd.choice(["`b`", "`b` == True", "`b` != False", "~`b`", "~(`b`)"])
    if column == "s":
        if rnd.random() < 0.2:
            return "`s` " + rnd.choice(["==", "!="]) + " `s`"
        return f"`s` {op} {rnd.choice(['a', 'b', 'z'])!r}"
    if column == "d":
        day = f"'2022-{rnd.randint(1, 7):02d}-{rnd.randint(1, 28):02d}'"
        if rnd.random() < 0.2:
            return f"`d` {rnd.choice(['in', 'not in'])} [{day}, '2022-01-05']"
        return f"`d` {op} {day}"
    if rnd.random() < 0.15:
        return f"`{column}` {op} `{rnd.choice(['i', 'f', 'plain'])}`"
    if rnd.random() < 0.15:
        return f"`{column}` {rnd.choice(['in', 'not in'])} [1, -2]"
    return f"`{column}` {op} {rnd.choice([0, 1, -2, 0.5])}"


def nullable_condition(rnd, depth=0):
    roll = rnd.random()
    if depth < 2 and roll < 0.4:
        joiner = rnd.choice([" and ", " or ", " & ", " | "])
        return "(" + joiner.join(nullable_condition(rnd, depth + 1) for _ in range(rnd.randint(2, 3))) + ")"
    if depth < 2 and roll < 0.6:
        return "not " + nullable_condition(rnd, depth + 1)
    return nullable_clause(rnd)


@pytest.mark.filterwarnings("ignore:The behavior of 'isin':FutureWarning")
@pytest.mark.parametrize("seed", range(6))
def test_nullable_and_date_columns_select_the_rows_pandas_selects(seed):
    # pandas' NA is unknown under comparisons, "not" keeps it unknown and "and"/"or" follow
    # Kleene logic; texts compared with date columns are read as timestamps. One difference:
    # a missing value is unequal to any value, as NaN is, which pandas writes as "not in".
    df = nullable_frame(seed)
    rnd = random.Random(seed)
    evaluator = ConditionEvaluator(df)
    for _ in range(60):
        text = nullable_condition(rnd)
        expected = df.query(NE_VALUE_ON_NA.sub(r"(not \1 in [\2])", text)).index.to_numpy()
        np.testing.assert_array_equal(np.flatnonzero(evaluate_condition(df, text)), expected, err_msg=text)
        np.testing.assert_array_equal(np.flatnonzero(evaluator.mask(text)), expected, err_msg=text)


@pytest.mark.filterwarnings("ignore:The behavior of 'isin':FutureWarning")
@pytest.mark.parametrize(
    "text",
    ["`z` > '2022-01-01 09:30+01:00'", "`z` == '2022-01-01 10:00+01:00'", "`d` >= '2022-01-01'", "`d` > 2022",
     "`d` < `e`", "`d` == `e`", "`d` != `e`", "`d` != '2022-01-01'", "not `d` == '2022-03-01'"],
)
def test_date_columns_of_any_unit_and_zone_agree_with_pandas(text):
    df = pd.DataFrame({
        "z": pd.to_datetime(["2022-01-01 10:00", None, "2022-03-01 00:00"]).tz_localize("Europe/Warsaw"),
        "d": pd.to_datetime(["2022-01-01", None, "2022-03-01"]).astype("datetime64[ms]"),
        "e": pd.to_datetime(["2022-01-01", "2021-01-01", "2022-03-01"]),
    })
    assert np.flatnonzero(evaluate_condition(df, text)).tolist() == df.query(text).index.tolist()


# Integers a float64 cannot hold: each column beside the literals around its values, and beyond
# the int64 and uint64 ranges. pandas compares them exactly (numpy for int64 and uint64, the
# interpreter for Python ints), and so must the evaluator.
BIG = 2**63
WIDE_COLUMNS = {
    "int64 beyond 2**53": pd.Series(np.array([2**60, 2**60 + 1, 2**60 + 2, -5, 2**63 - 1, -(2**63)], dtype="int64")),
    "uint64 beyond 2**63": pd.Series(np.array([BIG + 4, BIG + 5, BIG + 6, 3, 2**64 - 1], dtype="uint64")),
    "UInt64 with NA": pd.Series([BIG + 4, BIG + 5, None, 3, 2**64 - 1], dtype="UInt64"),
    "Python ints beyond 2**63": pd.Series([BIG + 4, BIG + 5, BIG + 6, 3, 2**70, -(2**70) - 1, None], dtype=object),
}
WIDE_LITERALS = [2**60, 2**60 + 1, 2**63 - 1, BIG + 4, BIG + 5, 2**64 - 1, 2**64, 2**70, -(2**63), -(2**63) - 4,
                 -(2**70) - 1]
COMPARE = {"==": operator.eq, "!=": operator.ne, "<": operator.lt, "<=": operator.le, ">": operator.gt,
           ">=": operator.ge}


@pytest.mark.parametrize("negated", [False, True], ids=["", "not"])
@pytest.mark.parametrize("op", list(COMPARE))
@pytest.mark.parametrize("column", list(WIDE_COLUMNS))
def test_integers_beyond_a_double_compare_exactly(column, op, negated):
    series = WIDE_COLUMNS[column]
    frame = pd.DataFrame({"h": series})
    for literal in WIDE_LITERALS:
        # A missing value fails every comparison but "!="; pandas' NA is unknown, hence never selected.
        chosen = np.array([op == "!=" if pd.isna(v) else bool(v) for v in COMPARE[op](series, literal)])
        if negated:
            chosen = ~chosen
            if series.dtype == "UInt64":
                chosen &= series.notna().to_numpy()
        text = f"{'not ' if negated else ''}`h` {op} {literal}"
        assert evaluate_condition(frame, text).tolist() == chosen.tolist(), text


@pytest.mark.parametrize("column", list(WIDE_COLUMNS))
def test_integers_beyond_a_double_in_lists(column):
    series = WIDE_COLUMNS[column]
    frame = pd.DataFrame({"h": series})
    # pandas' isin reads a list mixing int64 and uint64 values as floats: the oracle is the interpreter's.
    for items in ([2**60 + 1, BIG + 5], [2**64 - 1, 2**70], [-(2**70) - 1, 3]):
        chosen = [not pd.isna(v) and int(v) in items for v in series]
        assert evaluate_condition(frame, f"`h` in {items}").tolist() == chosen, items


# ---------------------------------------------------------------- text columns in every form

def own_objects(values):
    """The same texts, each row holding a str object of its own (as a file reader makes them)."""
    return [v if not isinstance(v, str) else "".join(list(v)) for v in values]


def text_values(kind):
    rng = np.random.default_rng(11)
    words = np.array([f"v{k}" for k in range(20)], dtype=object)
    if kind == "empty":
        return []
    if kind == "all missing":
        return [None] * 65
    values = words[rng.integers(0, 20, 1003)]
    if kind == "no gaps":
        return list(values[:64])
    values[rng.random(1003) < 0.05] = None
    if kind == "None and NaN":
        values[rng.random(1003) < 0.05] = np.nan
    if kind == "own objects":
        return own_objects(values)
    if kind == "long, a stretch of own objects":
        # Enough rows for several worker ranges, one of which holds many distinct objects.
        values = words[rng.integers(0, 20, 200_000)]
        values[rng.random(200_000) < 0.05] = None
        values[120_000:150_000] = own_objects(values[120_000:150_000])
    return list(values)


TEXT_FORMS = {
    "object": lambda v: pd.Series(v, dtype=object),
    "string": lambda v: pd.Series(pd.array(v, dtype="string")),
    "string, NaN for missing": lambda v: pd.Series(pd.array(v, dtype=pd.StringDtype("python", na_value=np.nan))),
    "category with unused categories": lambda v: pd.Series(pd.Categorical(
        v, categories=[f"v{k}" for k in range(20)] + ["unused"])),
}
# Each condition: Python's own test of a present text, whether it selects a missing value, and
# whether it orders the texts (which unordered categories refuse).
TEXT_CONDITIONS = {
    't == "v1"': (lambda v: v == "v1", False, False),
    't != "v1"': (lambda v: v != "v1", True, False),
    't == "unused"': (lambda v: False, False, False),
    't in ["v2", "v3", "zz"]': (lambda v: v in ["v2", "v3"], False, False),
    't not in ["v2"]': (lambda v: v != "v2", True, False),
    't == "v1" or t in ["v2", "v3", "v7"]': (lambda v: v in ["v1", "v2", "v3", "v7"], False, False),
    'not (t == "v1" or t in ["v2", "v3"])': (lambda v: v not in ["v1", "v2", "v3"], True, False),
    't != "v1" and t != "v2"': (lambda v: v not in ["v1", "v2"], True, False),
    't >= "v5"': (lambda v: v >= "v5", False, True),
    '(t < "v5" or t == "v9") and t != "v0"': (lambda v: (v < "v5" or v == "v9") and v != "v0", False, True),
}


# Unordered categories compare only by == and !=.
TEXT_FORM_CONDITIONS = [(form, condition) for form in TEXT_FORMS for condition, (_, _, orders) in TEXT_CONDITIONS.items()
                        if not (orders and form.startswith("category"))]


@pytest.mark.parametrize("form, condition", TEXT_FORM_CONDITIONS)
@pytest.mark.parametrize("kind", ["gaps", "own objects", "None and NaN", "all missing", "no gaps", "empty",
                                  "long, a stretch of own objects"])
def test_text_columns_select_the_rows_of_their_plain_form(kind, form, condition):
    # Missing texts (None, NaN, pandas' NA) match no text and are unequal to every text, in
    # every form that holds texts.
    holds, missing_selected, _ = TEXT_CONDITIONS[condition]
    values = text_values(kind)
    df = pd.DataFrame({"t": TEXT_FORMS[form](values)})
    expected = [i for i, v in enumerate(values) if (holds(v) if isinstance(v, str) else missing_selected)]
    assert np.flatnonzero(evaluate_condition(df, condition)).tolist() == expected
    plain = pd.DataFrame({"t": pd.Series(values, dtype=object)})
    np.testing.assert_array_equal(evaluate_condition(df, condition), evaluate_condition(plain, condition))
    assert np.flatnonzero(ConditionEvaluator(df).mask(condition)).tolist() == expected
