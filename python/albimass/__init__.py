"""White-dwarf mass, Teff and more from the Gaia colour-magnitude diagram.

albimass places each star between the model cooling curves of its spectral
class (DA: hydrogen atmosphere, DB: helium) and reads off its mass and
effective temperature, plus log g, radius, bolometric magnitude and cooling
age, from grids precomputed once per installation. The same C++ code and the
same grid files serve the ``albimass`` command line, so mass and Teff agree
with it bit for bit.

Conventions: array in, array out, with numpy broadcasting; NaN where a star
has no value (outside the curves, a NaN input, no class); options are
keyword-only; a bad argument raises ValueError naming it.

Examples
--------
>>> import albimass
>>> model = albimass.Model()
>>> result = model.estimate([0.3167, 0.0958], [12.7641, 12.098], prob=[0.901, 0.923])
>>> result.mass.round(3)
array([0.58 , 0.622])
>>> result.teff.round(-1)
array([ 8320., 10410.])
"""

from . import _albimass
from ._families import families
from ._installation import default_installation
from ._magnitudes import absolute_g
from ._model import AGES, QUANTITIES, Model
from ._progenitors import DEFAULT_IFMR, DEFAULT_LIFETIMES, FLAG_NAMES, FLAGS, IFMRS, LIFETIMES
from ._result import Estimate

Estimate.__module__ = __name__  # documented and tested as albimass.Estimate

__version__ = _albimass.__version__  # the build's project version, as albimass --version

__all__ = ["Model", "Estimate", "absolute_g", "default_installation", "families", "IFMRS",
           "LIFETIMES", "FLAGS", "FLAG_NAMES"]
