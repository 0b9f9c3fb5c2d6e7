"""LAVA's settings for a server of the lab test's own, as LAVA_JSON_SETTINGS takes them, so that
nothing in /etc/lava-server is changed."""

import base64
import json
import os

from .lava import SERVER_DEVICE_TYPES


def json_settings(database, server, device_types):
    """LAVA's settings for a server of its own, as LAVA_JSON_SETTINGS takes them (base64 JSON,
    read after every settings file in /etc/lava-server): its database's socket directory
    DATABASE, its state in SERVER, device types from DEVICE_TYPES and LAVA's own."""
    settings = {
        "DATABASES": {"default": {"ENGINE": "django.db.backends.postgresql", "NAME": "lava",
                                  "USER": "lava", "HOST": database, "PORT": 5432}},
        "SECRET_KEY": os.urandom(32).hex(),
        "DEVICES_PATH": f"{server}/devices",
        "DEVICE_TYPES_PATHS": [device_types, SERVER_DEVICE_TYPES],
        "HEALTH_CHECKS_PATH": f"{server}/health-checks",
        "DISPATCHER_CONFIG_PATH": f"{server}/dispatcher.d",
        "MEDIA_ROOT": f"{server}/media",
        "DJANGO_LOGFILE": f"{server}/django.log",
    }
    return base64.b64encode(json.dumps(settings).encode()).decode()
