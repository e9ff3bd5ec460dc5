"""What the module's tests and the tool's tests share."""
