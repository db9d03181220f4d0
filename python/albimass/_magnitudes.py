"""Magnitudes of the albimass package: absolute G from apparent G and the
parallax."""

import numpy as np

from . import _albimass
from ._arguments import _combined_mask, _flatten, _floats


def absolute_g(g, parallax_mas):
    """Absolute G magnitude from apparent G and the parallax in mas.

    G + 5 log10(parallax / 100). A parallax that is not positive, or NaN,
    gives NaN (no exception).

    Parameters
    ----------
    g : array_like
        Apparent G magnitude; a Quantity (or a Column with a unit) gives
        a Quantity in mag.
    parallax_mas : array_like
        Parallax in milliarcseconds; broadcasts against `g`.

    Returns
    -------
    numpy.ndarray or numpy.float64, or astropy.units.Quantity

    Examples
    --------
    >>> absolute_g(15.0, 100.0)
    15.0
    >>> absolute_g([15.0, 15.0, 15.0], [10.0, 0.0, np.nan])
    array([10., nan, nan])
    >>> import astropy.units as u
    >>> absolute_g([15.0] * u.mag, [10.0] * u.mas)
    <Quantity [10.] mag>
    """
    shape, count, flat = _flatten({"g": _floats(g, "g", "mag"),
                                   "parallax_mas": _floats(parallax_mas, "parallax_mas", "mas")})
    values = _albimass.absolute_g(flat["g"], flat["parallax_mas"])
    if count == 0:
        values = np.empty(0)
    values = values[0] if shape == () else values.reshape(shape)
    mask = _combined_mask([g, parallax_mas], shape)
    if getattr(g, "unit", None) is not None:
        import astropy.units as u
        values = values * u.mag
        if mask is not None:
            from astropy.utils.masked import Masked
            return Masked(values, mask=mask)
        return values
    return np.ma.MaskedArray(values, mask=mask) if mask is not None else values
