"""The progress bar of long calls: tqdm's, in a terminal or in Jupyter."""
import sys
import warnings

DELAY = 0.5  # seconds a call runs before its bar shows


def _watched():
    """Whether someone is likely watching the call: an IPython or Jupyter
    session, or standard error on a terminal. A script whose output goes to
    a file or a pipe gets no bar."""
    ipython = sys.modules.get("IPython")
    if ipython is not None and getattr(ipython, "get_ipython", lambda: None)() is not None:
        return True
    stream = sys.stderr
    try:
        return bool(stream is not None and stream.isatty())
    except (AttributeError, ValueError):  # no isatty, or a closed stream
        return False


class Bar:
    """A bar over `total` stars for a call that says how many are done;
    shown only once the call has run for a moment. `shown` None: when
    watched (_watched). Use as a context manager around the call, with the
    instance (or None without a bar) as its progress callable."""

    def __init__(self, shown, total, label):
        self._bar = None
        if shown is None:
            shown = _watched()
        if not shown or total == 0:
            return
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")  # tqdm.auto's notes on its notebook bar
                from tqdm.auto import tqdm
        except ImportError:
            if shown is True:
                raise ImportError("progress=True needs tqdm (python3-tqdm)") from None
            return
        self._bar = tqdm(total=total, desc=label, unit="star", unit_scale=True, delay=DELAY,
                         dynamic_ncols=True)

    @property
    def callback(self):
        """What the call reports to: the stars done so far; None without a bar."""
        return self._update if self._bar is not None else None

    def _update(self, done):
        self._bar.update(done - self._bar.n)

    def __enter__(self):
        return self

    def __exit__(self, kind, value, trace):
        if self._bar is not None:
            if kind is None:
                self._update(self._bar.total)
            self._bar.close()
        return False
