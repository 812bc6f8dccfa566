// TODO: commands and UnmarshalCommand.
