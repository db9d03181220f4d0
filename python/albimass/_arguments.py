"""Argument handling of the albimass package: numeric arrays from array-likes
and table columns, broadcasting into the flat columns the extension takes,
and results back into tables."""

import math
import numbers

import numpy as np

from ._result import Estimate


def _floats(value, name):
    """A float64 array of `value`; masked or missing entries become NaN."""
    if value is None:
        raise ValueError(f"{name} is required")
    try:
        if hasattr(value, "to_numpy") and not isinstance(value, np.ndarray):
            from pandas.api.types import is_bool_dtype, is_numeric_dtype
            if not (is_numeric_dtype(value.dtype) or is_bool_dtype(value.dtype)):
                raise ValueError(f"{name} must be numeric, not {value.dtype}")
            return value.to_numpy(dtype=np.float64, na_value=np.nan)
        if isinstance(value, np.ma.MaskedArray):
            if value.dtype.kind not in "biuf":
                raise ValueError(f"{name} must be numeric, not {value.dtype}")
            return np.ma.filled(value.astype(np.float64), np.nan)
        array = np.asarray(value)
    except (TypeError, ValueError) as error:
        if isinstance(error, ValueError) and str(error).startswith(name):
            raise
        raise ValueError(f"{name} must be numeric: {error}") from None
    if array.dtype.kind not in "biuf":
        raise ValueError(f"{name} must be numeric, not {array.dtype}")
    return array.astype(np.float64, copy=False)


def _flatten(named):
    """Broadcasts the named arrays; each comes back 1-d, of one value or of all."""
    shape = ()
    for name, array in named.items():
        try:
            shape = np.broadcast_shapes(shape, array.shape)
        except ValueError:
            others = ", ".join(f"{n} {a.shape}" for n, a in named.items() if n != name)
            raise ValueError(f"{name} has shape {array.shape}, which does not broadcast "
                             f"with {others}") from None
    count = math.prod(shape)
    flat = {}
    for name, array in named.items():
        if array.size == 1:
            flat[name] = np.ascontiguousarray(array.reshape(1))
        elif array.shape == shape:
            flat[name] = np.ascontiguousarray(array).reshape(-1)
        else:
            flat[name] = np.ascontiguousarray(np.broadcast_to(array, shape)).reshape(-1)
    return shape, count, flat


def _shaped(result, shape):
    # Scalars in, scalars out, as numpy ufuncs do.
    if shape == ():
        return Estimate({k: v[0] for k, v in result.items()})
    return Estimate({k: v.reshape(shape) for k, v in result.items()})


def _threads(threads):
    if threads is None:
        return 0
    if not isinstance(threads, numbers.Integral) or threads < 1:
        raise ValueError(f"threads must be a whole number of at least 1, not {threads!r}")
    return int(threads)


def _how(prob, atmosphere):
    if atmosphere is None:
        return "both" if prob is None else "prob"
    if atmosphere not in ("DA", "DB"):
        raise ValueError(f"atmosphere must be 'DA' or 'DB', not {atmosphere!r}")
    if prob is not None:
        raise ValueError("atmosphere forces a class: prob must then be None")
    return atmosphere


def _tablekind(table):
    if hasattr(table, "colnames"):
        return "astropy"
    if hasattr(table, "assign") and hasattr(table, "columns"):
        return "pandas"
    raise ValueError(f"table must be an astropy Table or a pandas DataFrame, "
                     f"not {type(table).__name__}")


def _column_name(table, role, name):
    if not isinstance(name, str):
        raise ValueError(f"{role} must be a column name, not {name!r}")
    names = table.colnames if hasattr(table, "colnames") else list(table.columns)
    if name not in names:
        raise ValueError(f"{role}: the table has no column {name!r}")
    return name


def _column(table, role, name):
    return _floats(table[_column_name(table, role, name)], role)


def _withcolumns(table, result, prefix):
    if _tablekind(table) == "astropy":
        out = table.copy(copy_data=False)
        for name, values in result.items():
            out[prefix + name] = np.atleast_1d(values)
        return out
    return table.assign(**{prefix + k: np.atleast_1d(v) for k, v in result.items()})
