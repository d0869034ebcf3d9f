// Documentation texts shared by the dataset interface and the table-backed dataset.
#pragma once

namespace ruko::datasets::docs {
// Being inline and constexpr, the constant is one definition shared by the sources that include
// this header. The line breaks and indentation are part of the string, so reflowing it changes the
// published documentation text.
inline constexpr const char *kCategorical =
    "Return the names of the categorical features stored in the dataset\n\n        Returns:\n"
    "            Tuple[str, ...]: A list containing the names of all categorical\n"
    "            features in the dataset\n        ";
inline constexpr const char *kContinuous =
    "Returns the names of the continuous features stored in the dataset\n\n        Returns:\n"
    "            Tuple[str, ...]: A list containing the names of all continuous\n"
    "            features in the dataset\n        ";
inline constexpr const char *kAllFeatureNames =
    "Return the names of the features stored in the dataset\n\n        Returns:\n"
    "            Tuple[str, ...]: A list containing the names of all features in the dataset\n        ";
// Goes with a property that drops id and date columns, unlike kAllFeatureNames: for columns id,
// day, age, the names described here are just age.
inline constexpr const char *kFeatureNames =
    "Return the names of the features stored in the dataset excluding the id\n        and date features\n\n"
    "        Returns:\n            Tuple[str, ...]: A list containing the names of all features in the dataset\n"
    "            excluding the id and date features\n        ";
// The matching text for id features is kept beside the table-backed dataset.
inline constexpr const char *kDateFeatureNames =
    "Return the names of the features that store dates\n\n        Returns:\n"
    "            Tuple[str, ...]: A list containing the names of the date features\n        ";
}  // namespace ruko::datasets::docs
