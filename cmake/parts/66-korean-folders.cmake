# Every model kind made by the maker and loaded from a Korean folder, and from one past Windows' old path
# limit: the maker's and the loaders' paths as a Korean user's PC meets them.
morvel_add_test(test_korean_folder_models tests/runtime/test_korean_folder_models.cpp
  LIBS morvel_orsek morvel_orsek_ears morvel_gemma morvel_vad morvel_whisper_own morvel_maker morvel_runtime_files
  TIMEOUT 300)
