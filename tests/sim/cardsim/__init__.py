"""Smart-card simulator speaking the vpcd protocol, for tests only.

Its cryptography comes from pycryptodome, never from the suite under test.
"""
