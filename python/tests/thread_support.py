"""Shows that other Python threads run while a method waits."""
import threading
import time


class Ticker:
    """A thread that notes the time every 50 ms while the block runs."""

    def __enter__(self):
        self.ticks = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)
        self._thread.start()
        return self

    def _run(self):
        while not self._stop.is_set():
            self.ticks.append(time.monotonic())
            time.sleep(0.05)

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()

    def between(self, start, end):
        return len([t for t in self.ticks if start < t < end])
