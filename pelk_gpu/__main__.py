import sys

from pelk_gpu._console import main

sys.exit(main())
