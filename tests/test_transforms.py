"""Preprocessing transforms: placeholder symbols to NaN, dropping incomplete rows, label encoding
(against scikit-learn's LabelEncoder) and its round trip; the input is never changed."""
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import LabelEncoder as SklearnLabelEncoder

from ruko.transforms import ConvertUnknownToNaN, Dropna, EncodeLabels, LabelEncoder

CAT_TEXT = "'cat_col' must not be empty. Please pass in the" + " " * 30 + "list of columns with categorical data "
CONT_TEXT = "'cont_col' must not be empty. Please pass in the" + " " * 29 + "list of columns with continuous data "


def test_label_encoder_is_scikit_learns():
    assert LabelEncoder is SklearnLabelEncoder


def test_convert_unknown_to_nan():
    frame = pd.DataFrame({"Employment-Status": ["Employed", "Unemployed", "?", "?x"], "n": [1, 2, 3, 4]})
    before = frame.copy()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result, encoder = ConvertUnknownToNaN.encode(frame, ignored=1)
    pd.testing.assert_frame_equal(frame, before)
    assert encoder is None and result["Employment-Status"].tolist()[:2] == ["Employed", "Unemployed"]
    assert pd.isna(result["Employment-Status"].iloc[2]) and result["Employment-Status"].iloc[3] == "?x"
    assert result["n"].dtype == np.int64

    texts = np.array([["a", "?"], ["?", "b"]], dtype=object)
    out, _ = ConvertUnknownToNaN.encode(texts)
    assert out is not texts and texts[0, 1] == "?" and pd.isna(out[0, 1]) and out[1, 1] == "b"
    numbers = np.array([[1, -1], [2, 3]])
    out, _ = ConvertUnknownToNaN.encode(numbers, unknown_symbol=-1)
    assert np.isnan(out[0, 1]) and out[1, 1] == 3 and numbers[0, 1] == -1
    out, _ = ConvertUnknownToNaN.encode(np.array([[1.0, np.nan]]))
    assert np.isnan(out[0, 1])


def test_dropna():
    values = np.arange(28, dtype=float).reshape(4, 7)
    values[0, 3] = np.nan
    values[3, :] = np.nan
    rows, encoder = Dropna.encode(values, cat_col=["A"])
    assert encoder is None and np.array_equal(rows, values[1:3])
    frame = pd.DataFrame(values, columns=list("ABCDEFG"))
    kept, _ = Dropna.encode(frame)
    assert list(kept.index) == [1, 2] and len(frame) == 4
    complete, _ = Dropna.encode(frame.iloc[1:3])
    assert complete is not frame and len(complete) == 2


@pytest.mark.parametrize("transform", [ConvertUnknownToNaN, Dropna])
@pytest.mark.parametrize("data", [None, [1, 2], pd.Series([1.0])])
def test_unsupported_data_raises(transform, data):
    with pytest.raises(TypeError, match="DataFrame or a numpy array"):
        transform.encode(data)


def test_encode_labels_matches_label_encoder_and_round_trips():
    frame = pd.DataFrame({"A": ["cat", "cat", "mouse", "mouse"], "B": [1.5, 2.5, 3.5, 4.5], "C": [9, 10, 9, np.nan],
                          "D": ["x", None, "y", "x"], "E": ["a", 1, "b", 1]}, index=[10, 20, 30, 40])
    before = frame.copy()
    encoded, encoders = EncodeLabels.encode(frame, cont_col=["B"], cat_col=["E", "A", "C", "D"])
    pd.testing.assert_frame_equal(frame, before)
    assert list(encoded.columns) == list("ABCDE") and list(encoded.index) == [10, 20, 30, 40]
    assert list(encoders) == ["E", "A", "C", "D"] and encoded["B"].equals(frame["B"])
    for name in "ACD":
        reference = SklearnLabelEncoder().fit(frame[name])
        assert list(encoded[name]) == list(reference.transform(frame[name]))
    assert list(encoded["A"]) == [0, 0, 1, 1] and list(encoders["A"].classes_) == ["cat", "mouse"]
    # Texts mixed with numbers go through their texts.
    assert list(encoded["E"]) == list(SklearnLabelEncoder().fit_transform(frame["E"].astype(str)))

    decoded = EncodeLabels.decode(encoders, encoded, cont_col=["B"], cat_col=["A", "C", "D", "E"])
    assert list(decoded.columns) == ["B", "A", "C", "D", "E"]
    assert list(decoded["A"]) == ["cat", "cat", "mouse", "mouse"]
    assert list(decoded["C"][:3]) == [9, 10, 9] and np.isnan(decoded["C"].iloc[3])
    assert decoded["D"].iloc[1] is None or pd.isna(decoded["D"].iloc[1])
    assert list(decoded["E"]) == ["a", "1", "b", "1"]


@pytest.mark.parametrize("kwargs, error, text", [
    (dict(data=[1, 2], cat_col=None, cont_col=None), TypeError, "'data' must be a Pandas DataFrame object"),
    (dict(cat_col=None, cont_col=None), ValueError, CAT_TEXT),
    (dict(cat_col=[], cont_col=["A"]), ValueError, CAT_TEXT),
    (dict(cat_col=["A"], cont_col=None), ValueError, CONT_TEXT),
])
def test_encode_labels_errors(kwargs, error, text):
    kwargs.setdefault("data", pd.DataFrame({"A": ["x"]}))
    with pytest.raises(error) as caught:
        EncodeLabels.encode(**kwargs)
    assert str(caught.value) == text
    if error is ValueError:
        with pytest.raises(ValueError) as caught:
            EncodeLabels.decode({}, kwargs["data"], cont_col=kwargs["cont_col"], cat_col=kwargs["cat_col"])
        assert str(caught.value) == text


def test_encode_labels_only_categorical_columns():
    frame = pd.DataFrame({"b": ["q", "p"], "a": ["z", "y"]})
    encoded, _ = EncodeLabels.encode(frame, cont_col=[], cat_col=["a", "b"])
    assert list(encoded.columns) == ["b", "a"] and list(encoded["a"]) == [1, 0]
