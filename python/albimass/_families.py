"""Model families: the published cooling-track sets, and their installations
built once into the user's cache folder."""

import hashlib
import os
import pathlib

from . import _albimass
from ._installation import default_installation

PASSBANDS = ("edr3", "dr2")


def cachefolder():
    """$XDG_CACHE_HOME/albimass (an absolute XDG_CACHE_HOME only), else ~/.cache/albimass."""
    return pathlib.Path(_albimass.cache_base()) / "albimass"


def modelsfolder(installation):
    return pathlib.Path(installation) / "data" / "models"


def familytable(models):
    """The families as an astropy Table (one row each)."""
    from astropy.table import Table
    rows = _albimass.families(str(models))
    names = ("name", "reference", "core", "h_layer", "atmospheres", "da_masses", "db_masses",
             "teff_min", "teff_max", "available")
    table = Table(rows=[list(r) for r in rows], names=names)
    table["teff_min"].unit = table["teff_max"].unit = "K"
    table.meta["models"] = str(models)
    return table


def installationof(family, passbands, models, logger, shipped=True):
    """The folder of a family's installation in the cache, built on first use.

    The folder is named by the family, the passbands and the version of the
    curve making (``bedard2020-edr3-v3``), and for tracks other than the
    shipped ones (``shipped`` false) by their folder too, so that curves of
    an earlier albimass or of other tracks are never taken for these.
    The curves are written into a fresh folder beside it and moved into
    place whole, so a reader never sees half an installation and two
    processes building at once both end with one good copy; every level
    from the cache base down is the user's alone (0700), and one that
    another account may control is a PermissionError.
    """
    if not isinstance(family, str) or not family:
        raise ValueError(f"family must be a family name, not {family!r}")
    if passbands not in PASSBANDS:
        raise ValueError(f"passbands must be 'edr3' or 'dr2', not {passbands!r}")
    name = _albimass.family_folder(family, passbands)
    if not shipped:
        where = str(pathlib.Path(os.fspath(models)).expanduser().resolve())
        name += "-" + hashlib.sha256(where.encode()).hexdigest()[:12]
    folder = cachefolder() / "families" / name
    try:
        made, log = _albimass.install_family(family, passbands, str(models), str(folder),
                                             _albimass.cache_base())
    except RuntimeError as error:
        raise FileNotFoundError(f"cannot make the curves of {family} from {models}: "
                                f"{error}") from None
    for line in log.splitlines():
        logger.info("%s", line.removeprefix("albimass-models: "))
    if made:
        logger.info("made the %s curves of %s in %s", passbands, family, folder)
    return folder


def record(installation):
    """family, passbands and references of an installation's family.txt (None, None, [])."""
    file = pathlib.Path(installation) / "data" / "family.txt"
    family = passbands = None
    references = []
    try:
        text = file.read_text(encoding="utf-8")
    except OSError:
        return family, passbands, references
    for line in text.splitlines():
        key, _, value = line.partition(" ")
        if key == "family":
            family = value
        elif key == "passbands":
            passbands = value
        elif key == "reference":
            references.append(value)
        elif key == "atmospheres":
            references += [v.strip() for v in value.split(";") if v.strip()]
    return family, passbands, references


def families(models=None):
    """The model families: published cooling-track sets albimass can use.

    Each family's curves are made from its tracks through the Montreal
    atmospheres (pure H for DA, pure He for DB); ``Model(family=...)`` builds
    them once. A family with tracks of one class only takes the other from
    ``bedard2020``. Composites by mass are written ``"A+B"`` (B from its
    lightest track on) or ``"A+B@1.1"`` (B from 1.1 Msun on).

    Parameters
    ----------
    models : str or os.PathLike, optional
        A folder of ``cooling/<family>/`` tracks and the atmosphere tables;
        by default the one shipped in the installation (``data/models``).

    Returns
    -------
    astropy.table.Table
        One row a family: ``name``, ``reference`` (the paper to cite),
        ``core``, ``h_layer``, ``atmospheres``, ``da_masses`` and
        ``db_masses`` ("lightest-heaviest (count)"), ``teff_min`` and
        ``teff_max`` of the curves (K), and ``available`` (its tracks are
        in `models`).

    Examples
    --------
    >>> table = families()
    >>> table["name"][0], table["da_masses"][0]
    ('bedard2020', '0.20-1.30 (23)')
    """
    if models is None:
        models = modelsfolder(default_installation())
    return familytable(models)
