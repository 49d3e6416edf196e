"""A Dask worker preload for tests/test_score_on_dask.py: the first worker process to start its
second block of qel_core scoring ends at once, as a process that the system kills does
(SIGKILL), so that its nanny starts another. Once only for the marker file named by
QEL_LOSE_A_WORKER, which the dying process creates, whichever worker gets there first: the
process that replaces it loads this preload too, and finds the file."""

import os
import signal

from dask.utils import key_split
from distributed import Worker, WorkerPlugin

MARKER = os.environ["QEL_LOSE_A_WORKER"]
BLOCKS_BEFORE_DYING = 1  # one block done and held, so that its result is lost too


class LoseOnce(WorkerPlugin):
    def __init__(self) -> None:
        self.started = 0

    def transition(self, key: str, start: str, finish: str, **kwargs: object) -> None:
        if finish != "executing" or key_split(key) != "qel_core_block":
            return
        self.started += 1
        if self.started <= BLOCKS_BEFORE_DYING:
            return
        try:
            os.close(os.open(MARKER, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
        except FileExistsError:
            return
        os.kill(os.getpid(), signal.SIGKILL)


async def dask_setup(worker: Worker) -> None:
    await worker.plugin_add(LoseOnce(), name="lose-a-worker")
