#!/bin/sh
# A script unit reads its prompt from standard input (also in $KELTO_PROMPT)
# and prints its answer.
prompt=$(cat)
echo "Hello from $KELTO_UNIT! You said: ${prompt:-nothing}"
if [ "$KELTO_SANDBOXED" = true ]; then
  echo "(running confined to $PWD)"
fi
