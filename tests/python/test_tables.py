# Tables in, tables out: astropy Tables, pandas DataFrames, Dask DataFrames.
import numpy as np
import pytest

from conftest import albimass

astropy_table = pytest.importorskip("astropy.table")
pd = pytest.importorskip("pandas")


@pytest.fixture(scope="module")
def gaia(samples):
    """A Gaia-style catalogue of the sample stars."""
    bprp, gabs, prob = (v[:200] for v in samples)
    parallax = np.linspace(3.0, 30.0, bprp.size)
    return {"source_id": np.arange(bprp.size, dtype=np.int64) + 4000,
            "bp_rp": bprp, "parallax": parallax,
            "phot_g_mean_mag": gabs - 5 * np.log10(parallax / 100), "pwd_da": prob}


def expected(model, gaia, **options):
    abs_g = albimass.absolute_g(gaia["phot_g_mean_mag"], gaia["parallax"])
    return model.estimate(gaia["bp_rp"], abs_g, gaia["pwd_da"], **options)


@pytest.mark.parametrize("kind", ["astropy", "pandas"])
def test_round_trip(model, gaia, kind):
    table = astropy_table.Table(gaia) if kind == "astropy" else pd.DataFrame(gaia, index=gaia["source_id"])
    out = model.estimate_table(table, prob="pwd_da", prefix="wd_")
    assert type(out) is type(table)
    names = list(out.colnames if kind == "astropy" else out.columns)
    assert names == list(gaia) + ["wd_" + q for q in albimass.QUANTITIES + albimass.AGES] + ["wd_flag"]
    assert len(table.colnames if kind == "astropy" else table.columns) == len(gaia)
    for name, values in expected(model, gaia).items():
        assert np.array_equal(np.asarray(out["wd_" + name]), values, equal_nan=True), name
    if kind == "pandas":
        assert (out.index == table.index).all()


def test_abs_g_column_masked_values_and_missing_columns(model, gaia):
    table = astropy_table.Table(gaia, masked=True)
    table["abs_g"] = albimass.absolute_g(gaia["phot_g_mean_mag"], gaia["parallax"])
    table["bp_rp"].mask[3] = True
    out = model.estimate_table(table, abs_g="abs_g", atmosphere="DA", extras=False)
    assert out["mass"].mask[3] and not out["mass"].mask[[0, 1, 2, 4]].any()
    direct = model.estimate(gaia["bp_rp"], table["abs_g"], atmosphere="DA", extras=False)
    keep = np.arange(len(table)) != 3
    assert np.array_equal(np.asarray(out["mass"])[keep], direct.mass[keep], equal_nan=True)
    frame = pd.DataFrame(gaia)
    frame["pwd_da"] = frame["pwd_da"].astype("Float64")
    frame.loc[2, "pwd_da"] = pd.NA
    masked = model.estimate_table(frame, prob="pwd_da")["mass"]
    assert masked.isna()[2] and not masked.isna()[[0, 1, 3]].any()
    with pytest.raises(ValueError, match="abs_g.*'absg'"):
        model.estimate_table(frame, abs_g="absg")
    with pytest.raises(ValueError, match="table"):
        model.estimate_table(dict(gaia), prob="pwd_da")


def test_dask_on_a_local_cluster_matches_a_direct_call(model, gaia):
    dd = pytest.importorskip("dask.dataframe")
    distributed = pytest.importorskip("distributed")
    import albimass.dask
    frame = pd.DataFrame(gaia)
    try:
        # As in docs/python.md: Debian's distributed opens the scheduler's
        # dashboard on all addresses for dashboard_address=None, and each
        # worker's unless told otherwise; loopback addresses keep both local.
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                           host="127.0.0.1", dashboard_address="127.0.0.1:0",
                                           worker_dashboard_address="127.0.0.1:0")
    except Exception as error:  # no processes, no sockets: nothing to test here
        pytest.skip(f"distributed cannot start a local cluster: {error}")
    with cluster, distributed.Client(cluster) as client:
        assert len(client.scheduler_info()["workers"]) == 2
        psutil = pytest.importorskip("psutil")
        me = psutil.Process()
        for process in [me] + me.children(recursive=True):
            for connection in process.connections(kind="inet"):
                if connection.status == psutil.CONN_LISTEN:
                    assert connection.laddr.ip in ("127.0.0.1", "::1"), connection
        lazy = albimass.dask.estimate(dd.from_pandas(frame, npartitions=4), model,
                                      prob="pwd_da")
        out = lazy.compute()
    direct = model.estimate_table(frame, prob="pwd_da")
    for name in albimass.QUANTITIES:
        assert np.array_equal(out[name].to_numpy(), direct[name].to_numpy(), equal_nan=True)


def test_sample_table_matches_sample_and_keys_by_index(model, gaia):
    table = dict(gaia, bp_rp_error=np.full(200, 0.02), phot_g_mean_mag_error=np.full(200, 0.005),
                 parallax_error=np.full(200, 0.2))
    frame = pd.DataFrame(table)
    out = model.sample_table(frame, prob="pwd_da", index="source_id", draws=100, extras=False)
    direct = model.sample(gaia["bp_rp"], gaia["phot_g_mean_mag"], gaia["parallax"],
                          gaia["pwd_da"], bp_rp_err=0.02, g_err=0.005, parallax_err=0.2,
                          index=gaia["source_id"], draws=100, extras=False)
    for name, values in direct.items():
        assert np.array_equal(out[name].to_numpy(), values, equal_nan=True), name
    # Keyed by source_id, the second half alone gives the same numbers.
    half = model.sample_table(frame.iloc[100:], prob="pwd_da", index="source_id",
                              draws=100, extras=False)
    assert np.array_equal(half["mass"].to_numpy(), out["mass"].to_numpy()[100:], equal_nan=True)
    with pytest.raises(ValueError, match="parallax_err"):
        model.sample_table(frame, parallax_err="plx_err")
