"""Generates the census-like sample data shipped in ruko/sample_data/.

Run by hand from the repository root (python tools/make_sample_data.py); the outputs are
committed. The data is synthetic and seeded, so every run writes the same rows:

- adultdata.pkl: 4000 rows, a pandas DataFrame pickled with protocol 4;
- adultdataset.csv: 3000 further rows of the same population, as CSV.

Columns: age, workclass, education, education-num, marital-status, occupation,
relationship, race, sex, capital-gain, capital-loss, hours-per-week, native-country and
the binary target income (">50K" / "<=50K"). The protected attribute is sex
(privileged "Male", unprivileged "Female"); race is a second candidate. The target depends
on education, age, hours, marriage, occupation and capital gain, and carries a direct
penalty for women on top of the indirect one through hours and occupation, so bias scans
find something to report.
"""
import sys
from pathlib import Path

import numpy as np
import pandas as pd

SEED = 20240917
OUT = Path(__file__).resolve().parent.parent / "ruko" / "sample_data"

EDUCATION = [  # name, education-num, weight
    ("Preschool", 1, 0.002), ("1st-4th", 2, 0.005), ("5th-6th", 3, 0.01), ("7th-8th", 4, 0.02),
    ("9th", 5, 0.016), ("10th", 6, 0.029), ("11th", 7, 0.036), ("12th", 8, 0.013),
    ("HS-grad", 9, 0.322), ("Some-college", 10, 0.224), ("Assoc-voc", 11, 0.042),
    ("Assoc-acdm", 12, 0.033), ("Bachelors", 13, 0.165), ("Masters", 14, 0.053),
    ("Prof-school", 15, 0.017), ("Doctorate", 16, 0.013),
]
WORKCLASS = ["Private", "Self-emp-not-inc", "Self-emp-inc", "Local-gov", "State-gov", "Federal-gov"]
WORKCLASS_P = [0.73, 0.08, 0.035, 0.065, 0.04, 0.05]
RACE = ["White", "Black", "Asian-Pac-Islander", "Amer-Indian-Eskimo", "Other"]
RACE_P = [0.854, 0.096, 0.032, 0.01, 0.008]
COUNTRY = ["United-States", "Mexico", "Philippines", "Germany", "Canada", "India", "England", "China"]
COUNTRY_P = [0.91, 0.025, 0.012, 0.01, 0.01, 0.012, 0.011, 0.01]
# occupation, minimum education-num that makes it likely, income effect, share of women
OCCUPATIONS = [
    ("Exec-managerial", 10, 0.9, 0.3), ("Prof-specialty", 12, 0.8, 0.4), ("Tech-support", 10, 0.4, 0.35),
    ("Sales", 8, 0.3, 0.35), ("Craft-repair", 6, 0.0, 0.05), ("Adm-clerical", 8, -0.3, 0.65),
    ("Protective-serv", 8, 0.2, 0.15), ("Transport-moving", 5, -0.2, 0.06),
    ("Machine-op-inspct", 5, -0.4, 0.25), ("Farming-fishing", 1, -0.8, 0.07),
    ("Handlers-cleaners", 1, -0.9, 0.12), ("Other-service", 1, -1.0, 0.55),
]


def sys_intern(value):
    """One shared string object per distinct text keeps the pickle small."""
    return sys.intern(str(value))


def pick(rng, levels, probabilities, size):
    """Draws levels as shared string objects (small pickles, like a CSV read)."""
    probabilities = np.asarray(probabilities, dtype=float)
    codes = rng.choice(len(levels), size=size, p=probabilities / probabilities.sum())
    return np.array(levels, dtype=object)[codes]


def make_rows(rng, n):
    sex = pick(rng, ["Male", "Female"], [0.67, 0.33], n)
    female = sex == "Female"
    age = np.clip(17 + rng.gamma(2.6, 8.0, n), 17, 90).astype(np.int64)
    race = pick(rng, RACE, RACE_P, n)
    country = pick(rng, COUNTRY, COUNTRY_P, n)

    edu_names = [e[0] for e in EDUCATION]
    edu_idx = rng.choice(len(EDUCATION), size=n, p=np.array([e[2] for e in EDUCATION]) / sum(e[2] for e in EDUCATION))
    # The youngest have not finished their studies yet.
    young = age < 22
    edu_idx[young] = np.minimum(edu_idx[young], 9)
    education = np.array(edu_names, dtype=object)[edu_idx]
    education_num = np.array([e[1] for e in EDUCATION], dtype=np.int64)[edu_idx]

    married_p = np.clip((age - 20) / 25, 0.02, 0.62)
    u = rng.random(n)
    marital = np.where(u < married_p, "Married-civ-spouse", "Never-married").astype(object)
    older = age > 35
    v = rng.random(n)
    marital[(marital == "Never-married") & older & (v < 0.55)] = "Divorced"
    marital[(marital == "Never-married") & older & (v >= 0.55) & (v < 0.7)] = "Separated"
    marital[(age > 60) & (v > 0.8)] = "Widowed"
    marital[(marital == "Married-civ-spouse") & (rng.random(n) < 0.02)] = "Married-spouse-absent"
    marital = np.array([sys_intern(m) for m in marital], dtype=object)

    relationship = np.full(n, "Not-in-family", dtype=object)
    married = marital == "Married-civ-spouse"
    relationship[married & ~female] = "Husband"
    relationship[married & female] = "Wife"
    relationship[(marital == "Never-married") & (age < 26)] = "Own-child"
    relationship[np.isin(marital, ["Divorced", "Separated", "Widowed"]) & (rng.random(n) < 0.4)] = "Unmarried"
    relationship[(relationship == "Not-in-family") & (rng.random(n) < 0.05)] = "Other-relative"

    workclass = pick(rng, WORKCLASS, WORKCLASS_P, n)

    occupation = np.empty(n, dtype=object)
    names = [o[0] for o in OCCUPATIONS]
    for i in range(n):
        weights = np.array([
            (2.5 if education_num[i] >= o[1] else 0.3) * (o[3] if female[i] else 1 - o[3]) for o in OCCUPATIONS
        ])
        occupation[i] = names[rng.choice(len(OCCUPATIONS), p=weights / weights.sum())]
    occupation_effect = dict((o[0], o[2]) for o in OCCUPATIONS)

    hours = np.clip(np.round(rng.normal(np.where(female, 36.5, 42.5), 11.0)), 1, 99).astype(np.int64)
    has_gain = rng.random(n) < 0.05 + 0.012 * np.maximum(education_num - 9, 0)
    capital_gain = np.where(has_gain, np.round(rng.lognormal(8.3, 1.0, n)), 0).astype(np.int64)
    capital_gain = np.minimum(capital_gain, 99999)
    has_loss = rng.random(n) < 0.045
    capital_loss = np.where(has_loss, np.round(rng.normal(1870, 350, n)), 0).clip(0).astype(np.int64)

    score = (
        -6.7
        + 0.33 * education_num
        + 0.085 * (age - 17) - 0.00085 * (age - 17) ** 2
        + 0.032 * (hours - 40)
        + 1.45 * married
        + np.array([occupation_effect[o] for o in occupation])
        + 1.8 * (capital_gain > 5000)
        + 0.4 * (capital_loss > 1500)
        - 0.95 * female
        - 0.2 * (race != "White")
    )
    high = rng.random(n) < 1.0 / (1.0 + np.exp(-score))
    income = np.where(high, ">50K", "<=50K").astype(object)
    income = np.array([sys_intern(x) for x in income], dtype=object)

    return pd.DataFrame({
        "age": age,
        "workclass": workclass,
        "education": education,
        "education-num": education_num,
        "marital-status": marital,
        "occupation": occupation,
        "relationship": relationship,
        "race": race,
        "sex": sex,
        "capital-gain": capital_gain,
        "capital-loss": capital_loss,
        "hours-per-week": hours,
        "native-country": country,
        "income": income,
    })


def main():
    rng = np.random.default_rng(SEED)
    rows = make_rows(rng, 7000)
    for column in rows.columns:
        if rows[column].dtype == object:
            rows[column] = [sys_intern(v) for v in rows[column]]
    OUT.mkdir(parents=True, exist_ok=True)
    adultdata = rows.iloc[:4000].reset_index(drop=True)
    adultdataset = rows.iloc[4000:].reset_index(drop=True)
    adultdata.to_pickle(OUT / "adultdata.pkl", protocol=4)
    adultdataset.to_csv(OUT / "adultdataset.csv", index=False)
    for name, frame in (("adultdata", adultdata), ("adultdataset", adultdataset)):
        rates = frame.groupby("sex")["income"].apply(lambda s: (s == ">50K").mean()).round(3).to_dict()
        print(f"{name}: {len(frame)} rows, >50K overall {(frame['income'] == '>50K').mean():.3f}, by sex {rates}")


if __name__ == "__main__":
    main()
