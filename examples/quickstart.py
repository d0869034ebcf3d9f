"""A first tour of ruko: configuration files, decorated entry points and events."""
import json
import tempfile
from pathlib import Path

import ruko
from ruko.config import get_function_config, use_config_for_missing_args
from ruko.db.events import Events, add_global_handler, handle_event, remove_global_handler

print(f"ruko {ruko.__version__}")

# A configuration file fills the arguments a caller leaves out of a decorated entry point.
with tempfile.TemporaryDirectory() as folder:
    path = Path(folder) / "config.json"
    path.write_text(json.dumps({"train": {"learning_rate": 0.1, "depth": 4}}))

    @use_config_for_missing_args
    def train(learning_rate, depth=2):
        print("effective arguments:", get_function_config())
        return learning_rate * depth

    with ruko.ruko_config(path):
        print("train() ->", train())
    print("train(0.5) ->", train(0.5))

# Events reach every global handler.
seen = []
add_global_handler(lambda event, *args: seen.append((event.value, args)))
handle_event(Events._TEST, "hello")
print("events seen:", seen)

# The pipeline identity that snapshots pick up.
with ruko.ruko_pipeline_details("nightly") as details:
    print("pipeline:", details)

if hasattr(ruko, "load_sample"):
    data = ruko.load_sample("adultdata")
    print(f"sample data: {data.shape[0]} rows, columns {list(data.columns)}")
