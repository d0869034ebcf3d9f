"""Model wrappers: BaseModel, the user's Model, the default classifiers (real scikit-learn and
xgboost estimators) and PrecalculatedModel (against pandas' drop_duplicates + merge)."""
import re
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import accuracy_score
from xgboost import XGBClassifier

import ruko
from ruko.model import (BaseModel, DefaultLogisticRegression, DefaultRandomForestClassifier, DefaultXGBoostClassifier,
                        Model, PrecalculatedModel)

UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}"


@pytest.fixture
def xy():
    rng = np.random.default_rng(0)
    x = pd.DataFrame({"a": rng.normal(size=60), "b": rng.normal(size=60)})
    y = pd.Series((x["a"] + 0.2 * rng.normal(size=60) > 0).astype(int))
    return x, y


def test_base_model_without_arguments(xy):
    x, y = xy
    m = BaseModel()
    assert m.model_architecture is None and m.model_fitted is None and not m.has_model_fit_run and not m.isfitted
    assert re.fullmatch("BaseModel_" + UUID, m.model_label)
    assert m.predict(x) is None and m.fit(x, y) is m and m.model_fitted is None
    with pytest.raises(ValueError, match=r"Fit model before calculating the score\."):
        m.score(x, y)
    with pytest.raises(TypeError):
        BaseModel(None)  # keyword only
    assert BaseModel().model_label != BaseModel().model_label
    assert ruko.Model is Model and "Model" in ruko.__all__


@pytest.mark.parametrize("architecture, fitted", [(None, None), (0, []), (None, "")])
def test_model_needs_an_estimator(architecture, fitted):
    with pytest.raises(ValueError, match="model_architecture or model_fitted must be provided"):
        Model(architecture, fitted)


def test_model_with_estimator_and_fitted(xy):
    x, y = xy
    # An unfitted ensemble's truth test raises; it still counts as given.
    forest = RandomForestClassifier(n_estimators=5, random_state=0)
    m = Model(model_architecture=forest)
    assert not m.isfitted and m.NAME == "UserModel" and re.fullmatch("UserModel_" + UUID, m.model_label)
    assert m.fit(x, y) is m and m.model_fitted is forest and m.has_model_fit_run and m.isfitted
    assert m.score(x, y) == forest.score(x, y)
    np.testing.assert_array_equal(m.predict(x), forest.predict(x))
    trained = LogisticRegression().fit(x, y)
    given = Model(model_fitted=trained, model_label="")
    assert given.isfitted and not given.has_model_fit_run and given.model_label == ""
    assert given.fit(x, y) is given and given.model_fitted is trained
    both = Model(LogisticRegression(), trained, "label", extra=1)
    both.fit(x, y)
    assert both.model_fitted is both.model_architecture and both.model_label == "label" and not hasattr(both, "extra")


def test_fit_returning_nothing_and_score_without_score(xy):
    x, y = xy

    class Quiet:
        calls = 0

        def fit(self, x, y):
            Quiet.calls += 1

    m = Model(Quiet())
    m.fit(x, y)
    m.fit(x, y)
    assert Quiet.calls == 2 and m.model_fitted is None and m.has_model_fit_run and not m.isfitted and m.predict(x) is None

    class Half:
        def predict(self, x):
            return np.zeros(len(x), dtype=int)

    assert Model(model_fitted=Half()).score(x, y) == accuracy_score(y, np.zeros(len(y)))


def test_python_subclass_overrides(xy):
    x, y = xy

    class Constant(BaseModel):
        NAME = "Constant"

        def predict(self, x):
            return np.ones(len(x), dtype=int)

    m = Constant()
    m.model_fitted = m
    assert m.model_label.startswith("Constant_") and m.score(x, y) == accuracy_score(y, np.ones(len(y)))


@pytest.mark.parametrize("cls, name, estimator, settings", [
    (DefaultRandomForestClassifier, "RandomForest", RandomForestClassifier,
     dict(n_estimators=100, min_samples_leaf=3, max_features=0.5, max_depth=30, n_jobs=-1, oob_score=False, random_state=4)),
    (DefaultXGBoostClassifier, "XGBoost", XGBClassifier, dict(eval_metric="logloss", random_state=4, verbosity=0)),
    (DefaultLogisticRegression, "LogisticRegression", LogisticRegression, dict(random_state=4, max_iter=1000)),
])
def test_default_classifiers(xy, cls, name, estimator, settings):
    x, y = xy
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        m = cls(n_estimators=5)
    assert isinstance(m.model_architecture, estimator) and m.NAME == name
    params = m.model_architecture.get_params()
    assert {k: params[k] for k in settings} == settings
    assert m.model_label.startswith(name + "_") and not m.isfitted and not m.has_model_fit_run
    assert cls("lr").model_label == "lr" and cls(model_label="").model_label == ""
    assert cls().model_architecture is not cls().model_architecture
    # One thread: all processors on a busy machine make small fits slow (xgboost above all).
    if cls is not DefaultLogisticRegression:
        m.model_architecture.set_params(n_jobs=1)
    assert m.fit(x, y) is m and m.model_fitted is m.model_architecture
    assert m.score(x, y) > 0.7
    assert cls.__doc__.startswith(" Wrapper for")
    with pytest.raises(TypeError):
        cls("a", "b")


def reference_predict(features, label, x):
    keys = list(x.columns)
    merged = x.reset_index(drop=True).merge(features.drop_duplicates(keys, keep="last"), on=keys, how="left")
    return merged[label].reset_index(drop=True)


@pytest.fixture
def stored():
    rng = np.random.default_rng(1)
    features = pd.DataFrame({"0": rng.integers(0, 5, 300), "1": rng.integers(0, 4, 300),
                             "2": rng.choice(["a", "b", "c"], 300), "predicted": rng.integers(0, 2, 300)})
    features.index = features.index * 3
    return features


def test_precalculated_agrees_with_merge(stored):
    m = PrecalculatedModel(stored, "predicted")
    assert m.isfitted and not m.has_model_fit_run and m.model_fitted is m and m.NAME == "Precalculated"
    assert list(m.features.index) == list(range(300)) and re.fullmatch("Precalculated_" + UUID, m.model_label)
    asked = stored.drop(columns="predicted").sample(120, replace=True, random_state=2)
    asked.index = np.arange(120) * 10
    result = m.predict(asked)
    pd.testing.assert_series_equal(result, reference_predict(m.features, "predicted", asked))
    # Columns in another order, and only some of the columns.
    pd.testing.assert_series_equal(m.predict(asked[["2", "0", "1"]]), result)
    some = asked[["0", "2"]]
    pd.testing.assert_series_equal(m.predict(some), reference_predict(m.features, "predicted", some))
    assert m.fit(asked, result) is None and m.predict(asked).equals(result)
    assert m.score(asked, result) == 1.0
    assert len(m.predict(asked.iloc[:0])) == 0


def test_precalculated_arrays_and_misses():
    features = pd.DataFrame([[2, 3, 4, 5, 6, 1], [2, 3, 4, 5, 6, 0], [1, 1, 1, 1, 1, 1]],
                            columns=["0", "1", "2", "3", "4", "predicted"])
    m = PrecalculatedModel(features, "predicted")
    assert m.predict(np.array([[2, 3, 4, 5, 6]])).tolist() == [0]  # the last of equal rows answers
    assert m.predict([[1, 1, 1, 1, 1], [2, 3, 4, 5, 6], [1, 1, 1, 1, 1]]).tolist() == [1, 0, 1]
    for asked in ([[8, 9, 10, 11, 12]], [[1, 1, 1, 1, 1], [8, 9, 10, 11, 12]]):
        with pytest.raises(Exception, match=r"Attempt to predict for non-precalculated value\(s\)\.") as info:
            m.predict(np.array(asked))
        assert type(info.value) is Exception
    with pytest.raises(KeyError):
        m.predict(pd.DataFrame({"nope": [1]}))
    missing = PrecalculatedModel(features.assign(predicted=[1.0, np.nan, 0.0]), "predicted")
    with pytest.raises(Exception, match="non-precalculated"):
        missing.predict(np.array([[2, 3, 4, 5, 6]]))
