"""Node classes the stand-in engine knows, with the checks the engine makes on a graph.

The data lives in catalogue.json beside this file: per class its inputs (name -> type) and
its output types; "output_node" marks the savers. The backend's template test reads the same
file, so the templates, the stand-in and the test agree on one list.

Types are the engine's ("IMAGE", "INT", ...); "COMBO" is a list input, "*" accepts or gives
anything. Only links are type-checked, as the engine does before it runs a graph; literal
values and missing inputs are left alone (the stand-in runs nothing for real).
"""

import json
from pathlib import Path

PATH = Path(__file__).resolve().with_name("catalogue.json")


def _compatible(received, expected):
    if "*" in (received, expected) or expected == "COMBO":
        return True
    return bool(set(received.split(",")) & set(expected.split(",")))


class Catalogue:
    def __init__(self, classes):
        self.classes = classes

    @classmethod
    def load(cls, path=PATH):
        with open(path, encoding="utf-8") as f:
            return cls(json.load(f)["classes"])

    def unknown_class(self, graph):
        """(node id, class name) of the first node whose class the engine lacks, or None."""
        for node_id, node in graph.items():
            if str(node["class_type"]) not in self.classes:
                return node_id, node["class_type"]
        return None

    def link_errors(self, graph, node, name, link):
        """Engine-shaped errors of one link `name` <- `link` of `node` (its source exists)."""
        source = graph[str(link[0])]["class_type"]
        outputs = self.classes.get(source, {}).get("outputs", [])
        expected = self.classes.get(node["class_type"], {}).get("inputs", {}).get(name)
        if not 0 <= link[1] < len(outputs):
            return [{"type": "exception_during_inner_validation",
                     "message": "Exception when validating inner node",
                     "details": "tuple index out of range",
                     "extra_info": {"input_name": name, "exception_message": "tuple index out of range",
                                    "exception_type": "IndexError",
                                    "traceback": ["  File \"execution.py\", in validate_inputs\n"],
                                    "linked_node": link}}]
        received = outputs[link[1]]
        if expected is not None and not _compatible(received, expected):
            return [{"type": "return_type_mismatch",
                     "message": "Return type mismatch between linked nodes",
                     "details": f"{name}, received_type({received}) mismatch input_type({expected})",
                     "extra_info": {"input_name": name, "input_config": [expected],
                                    "received_type": received, "linked_node": link}}]
        return []
