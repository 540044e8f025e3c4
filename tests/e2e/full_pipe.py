"""A pipe that is full from the start and takes nothing more until it is read: `korvane | less`,
left unscrolled. Shared by the host's tests and the road test's guest."""
import os


def full_pipe():
    """Returns (reader, writer); the writer blocks, as a program's output would."""
    reader, writer = os.pipe()
    os.set_blocking(writer, False)
    try:
        while True:
            os.write(writer, b"x" * 4096)
    except BlockingIOError:
        pass
    os.set_blocking(writer, True)
    return reader, writer
