// SHA extension compression: arrives with the digest engine.
