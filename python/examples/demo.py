"""What kiv_runtime can do, run end to end."""
import kiv_runtime

print(f"kiv_runtime loaded from {kiv_runtime.__file__}")
print(f"daemon protocol version: {kiv_runtime.protocol_version()}")
print("entries:", ", ".join(kiv_runtime.__all__))
