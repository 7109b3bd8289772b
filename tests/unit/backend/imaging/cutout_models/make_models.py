#!/usr/bin/python3
"""Writes the tiny matting models of the cut-out tests (Debian's python3-onnx).

Each takes the 1 x 3 x 1024 x 1024 input of the real model and answers a 1 x 1 x H x W map:
  red.onnx       the red channel (a red subject on black keeps exactly its square)
  constant.onnx  0.7 everywhere, so the min-max step has no range and only clips
  mean.onnx      the sigmoid of the channel mean
Run it again after changing a model; the .onnx files beside it are committed.
"""
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
SIZE = 1024


def save(name, nodes, initializers):
    graph = helper.make_graph(
        nodes,
        name,
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, SIZE, SIZE])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 1, SIZE, SIZE])],
        initializer=initializers,
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])
    model.ir_version = 6
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(HERE, name + ".onnx"))


def ints(name, values):
    return numpy_helper.from_array(np.array(values, dtype=np.int64), name)


def floats(name, values):
    return numpy_helper.from_array(np.array(values, dtype=np.float32), name)


save("red", [helper.make_node("Slice", ["input", "starts", "ends", "axes"], ["output"])],
     [ints("starts", [0]), ints("ends", [1]), ints("axes", [1])])

save("constant", [
    helper.make_node("Slice", ["input", "starts", "ends", "axes"], ["red"]),
    helper.make_node("Mul", ["red", "zero"], ["nothing"]),
    helper.make_node("Add", ["nothing", "level"], ["output"]),
], [ints("starts", [0]), ints("ends", [1]), ints("axes", [1]), floats("zero", [0.0]), floats("level", [0.7])])

save("mean", [
    helper.make_node("ReduceMean", ["input"], ["average"], axes=[1], keepdims=1),
    helper.make_node("Sigmoid", ["average"], ["output"]),
], [])
