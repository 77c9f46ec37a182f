"""The mutation run's parts; scripts/mutate.py is its command."""
