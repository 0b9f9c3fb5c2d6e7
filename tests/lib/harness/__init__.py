"""The host side of the board, farm and LAVA tests: an emulated board fetched, assembled and
booted under qemu-system-arm, and the named checks of what it gives. One module a job:

  descriptor  the board descriptors (tests/board/boards/NAME.board over boards/defaults): their
              one reader
  facts       the build's facts (run_facts.sh) and a test's facts (facts/TEST), as the
              configure step wrote them, and a script's start (run_test)
  limits      every time limit and bound of the tests, each formula once, each constant named
  kinds       the kinds of board test, a plan a row (its program, boots, checks, limits, what a
              board needs, when a build cannot run it), and the cores: one table
  cmake       the tests for CMake, asked once at configure time (python3 -m harness.cmake)
  tap         named checks printed as TAP, and the test's end
  logs        what a run of loopback_test prints, and what stty shows of a port it left
  console     the console protocol (tests/board/console_keys): the lines a boot prints
  rows        the format and state tables (format_rows, port_states) as a board gives them
  debian      Debian packages downloaded once into a cache
  kernel      kernels built here from Debian's Linux source
  initramfs   a boot's initramfs: busybox, the init, its settings, files and modules
  board       a board made ready to boot (prepare: priority, downloads, device tree, modules),
              and what every boot of it is made of: its QEMU words, kernel words, settings
  wait        the one way to wait: a predicate asked on one clock until it holds or time is up
  process     the one way to run a process: its limit, its stop, its output, how it ended
  qemu        one boot under qemu-system-arm: its line, monitor, console
  render      the farm's and LAVA's jinja2 templates
  junit       JUnit XML (pytest's, LAVA's): its one reader
  lava        an emulated board as a LAVA device: its files, device type, dictionaries, jobs'
              definitions, plug and services
  lava_jobs   the LAVA jobs' table: what each job must give
  lava_log    a job's results and console lines from lava-run's log
  lava_rest   a LAVA server's REST API: a job's results
  lava_settings  LAVA's settings for a server of the lab test's own
  readme      the README's marked sections
  plug        the board binary under qemu-arm behind the host's loopback plug (the cores, the
              kernel floor)
"""
